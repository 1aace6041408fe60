#include "src/local_privacy/runtime/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/framework/manifest.hpp"
#include "src/local_privacy/runtime/errors.hpp"
#include "src/local_privacy/runtime/internal/files.hpp"

namespace quillmere::local_privacy::runtime {
namespace {

namespace fs = std::filesystem;

base::Json build_config() {
  base::Json config = framework::manifest();
  auto set_updater = [&config](const char* key, const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) {
      return;
    }
    if (!config.contains("updater") || !config["updater"].is_object()) {
      config["updater"] = base::Json::object();
    }
    config["updater"][key] = value;
  };
  set_updater("publicKey", kFeedKeyVariable);
  set_updater("url", kFeedUrlVariable);
  return config;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

base::Status invalid(std::string detail) {
  return base::fail(errors::kComponentInvalid, std::move(detail));
}

}  // namespace

const base::Json& config() {
  // Built once; a function-local static is thread-safe and is never destroyed.
  static const base::Json* value = new base::Json(build_config());
  return *value;
}

fs::path runtime_root(const fs::path& data_dir) {
  return data_dir / kRuntimeDirName;
}

base::Status secure_dir(const fs::path& path) {
  if (internal::is_link(path)) {
    return invalid(path.string() + " is a symbolic link");
  }
  // Make missing ancestors top-down, each 0700 from the start.
  std::vector<fs::path> missing;
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(errors::kNoStorage, "mkdir " + it->string() + ": " + std::strerror(errno));
    }
  }
  // fchmod through a descriptor opened without following links, so a link swapped in after
  // the test above cannot redirect the mode change.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(errors::kNoStorage, "open " + path.string() + ": " + std::strerror(errno));
  }
  int rc = ::fchmod(fd, 0700);
  ::close(fd);
  if (rc != 0) {
    return base::fail(errors::kNoStorage, "chmod " + path.string());
  }
  return {};
}

base::Status safe_path(const fs::path& path) {
  if (!path.is_absolute()) {
    return invalid(path.string() + " is not absolute");
  }
  for (fs::path p = path;; p = p.parent_path()) {
    if (internal::is_link(p)) {
      return invalid(p.string() + " is a symbolic link");
    }
    if (p == p.parent_path()) {
      return {};
    }
  }
}

base::Result<std::string> base() {
  return base(config());
}

base::Result<std::string> base(const base::Json& config) {
  const auto updater =
      config.is_object() && config.contains("updater") ? config["updater"] : base::Json();
  if (!updater.is_object() || !updater.contains("url") || !updater["url"].is_string()) {
    return base::fail(errors::kComponentInvalid, "no updater url");
  }
  const std::string& url = updater["url"].get_ref<const std::string&>();
  constexpr std::string_view kLatest = "/latest.json";
  if (url.size() < 12 || !ends_with(url, kLatest)) {
    return base::fail(errors::kComponentInvalid, "updater url does not end with /latest.json");
  }
  std::string feed_base = url.substr(0, url.size() - kLatest.size());
  if (feed_base.size() < 12 || feed_base.rfind("https://", 0) != 0 ||
      !ends_with(feed_base, "/app-updates") ||
      feed_base.find_first_of("#?@") != std::string::npos) {
    return base::fail(errors::kComponentInvalid, "unusable updater url");
  }
  return feed_base;
}

base::Result<base::Json> load(const fs::path& root) {
  const fs::path state_path = root / kStateFileName;
  if (auto ok = safe_path(state_path); !ok) {
    return base::fail(ok.error());
  }
  struct stat st {};
  if (::lstat(state_path.c_str(), &st) != 0) {
    return base::fail(errors::kComponentNotInstalled, "no state file");
  }
  auto text = internal::read_regular_file(state_path, kMaxStateFileBytes);
  if (!text) {
    return base::fail(text.error());
  }
  auto json = parse_state(*text);
  if (!json) {
    return json;
  }
  const fs::path dir = root / "versions" / (*json)["version"].get_ref<const std::string&>();
  if (!safe_path(dir) || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail(errors::kComponentInvalid, "version directory missing");
  }
  return json;
}

base::Result<base::Json> parse_state(std::string_view text) {
  auto json = base::parse_json_strict(text, {.max_depth = 16, .max_bytes = kMaxStateFileBytes});
  if (!json || !json->is_object() || !json->contains("version") ||
      !(*json)["version"].is_string() ||
      !version((*json)["version"].get_ref<const std::string&>())) {
    return base::fail(errors::kComponentInvalid, "state file without a valid version");
  }
  return json;
}

std::optional<std::string> installed(const fs::path& data_dir) {
  auto state = load(runtime_root(data_dir));
  if (!state) {
    return std::nullopt;
  }
  return (*state)["version"].get<std::string>();
}

bool version(std::string_view text) {
  if (text.empty() || text.size() > 96 || text.find("..") != std::string_view::npos) {
    return false;
  }
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text[0])) {
    return false;
  }
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

base::Result<Semver> semver(std::string_view text) {
  std::uint32_t parts[3] = {};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (!part.empty() && part[0] == '+') {
      part.remove_prefix(1);
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part[0] < '0' || part[0] > '9' || ec != std::errc() ||
        end != part.data() + part.size() || count == 3) {
      return base::fail(errors::kComponentInvalid, "not a numeric version");
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (count != 3) {
    return base::fail(errors::kComponentInvalid, "not three numbers");
  }
  return Semver{parts[0], parts[1], parts[2]};
}

}  // namespace quillmere::local_privacy::runtime
