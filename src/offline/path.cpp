#include "src/offline/path.hpp"

#include <sys/stat.h>

#include <vector>

#include "src/fake/switch.hpp"
#include "src/offline/errors.hpp"

namespace quillmere::offline {
namespace {

// The non-empty components of a path text; the leading "/" of an absolute path is not one.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('/', pos), text.size());
    if (end > pos) {
      parts.push_back(text.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return parts;
}

std::string join_absolute(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string("/") : out;
}

base::Result<std::string> base_directory(bool headless,
                                         const std::optional<std::filesystem::path>& data_dir) {
  if (headless) {
    return std::string(kHeadlessBase);
  }
  if (!data_dir) {
    return base::fail(errors::kNoStorage);
  }
  return data_dir->string();
}

std::string candidate_for(std::string_view raw, const std::string& base) {
  if (raw.substr(0, kDataDirPrefix.size()) != kDataDirPrefix) {
    return std::string(raw);
  }
  return (std::filesystem::path(base) / std::string(raw.substr(kDataDirPrefix.size()))).string();
}

// Walks from the candidate up to (not including) the base directory; any existing symbolic
// link on the way is refused. Paths that do not exist pass.
bool has_link_below(const std::vector<std::string_view>& parts, std::size_t base_count) {
  for (std::size_t count = parts.size(); count > base_count; --count) {
    struct stat st {};
    if (::lstat(join_absolute(parts, count).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_at_or_below(std::string_view candidate, std::string_view root) {
  const auto c = components(candidate);
  const auto r = components(root);
  if (c.size() < r.size()) {
    return false;
  }
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (c[i] != r[i]) {
      return false;
    }
  }
  return true;
}

base::Result<std::string> path(std::string_view raw,
                               const std::optional<std::filesystem::path>& data_dir,
                               bool root_allowed) {
  // One read for the whole rule: the fake's files are neither under the data directory nor on
  // disk.
  const bool headless = fake::enabled();
  auto base = base_directory(headless, data_dir);
  if (!base) {
    return tl::unexpected(base.error());
  }
  std::string candidate = candidate_for(raw, *base);
  // A NUL byte would make the system see a shorter path than the one checked here.
  if (candidate.empty() || candidate.front() != '/' || candidate.find('\0') != std::string::npos) {
    return base::fail(errors::kInvalidPath, "not an absolute path");
  }
  const std::string root = *base + "/offline";
  if (!is_at_or_below(candidate, root)) {
    return base::fail(errors::kInvalidPath, "outside the offline root");
  }
  const auto parts = components(candidate);
  const std::size_t root_count = components(root).size();
  if (!root_allowed && parts.size() == root_count) {
    return base::fail(errors::kInvalidPath, "the offline root itself");
  }
  for (std::string_view part : parts) {
    if (part == "..") {
      return base::fail(errors::kInvalidPath, "parent reference");
    }
  }
  if (!headless && has_link_below(parts, root_count - 1)) {
    return base::fail(errors::kInvalidPath, "symbolic link");
  }
  return candidate;
}

}  // namespace quillmere::offline
