#include "src/local_privacy/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/base/utf8.hpp"
#include "src/local_privacy/errors.hpp"
#include "src/local_privacy/helper_host.hpp"
#include "src/local_privacy/internal/fd.hpp"

namespace quillmere::local_privacy {
namespace {

using internal::Fd;
namespace fs = std::filesystem;

bool is_scope(const std::string& scope) {
  if (scope.size() != 24) {
    return false;
  }
  for (char c : scope) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Creates the data directory and its missing parents, 0700 each; an existing one is left as
// it is.
bool make_data_dir(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// Opens `relative` below `data_dir` one component at a time, creating what is missing. A
// component that is a symbolic link fails "unsafe_path"; because every step is an openat with
// O_NOFOLLOW, a link swapped in after the check is refused too.
base::Result<Fd> open_section(const fs::path& data_dir, const fs::path& relative) {
  if (!make_data_dir(data_dir)) {
    return base::fail(errors::kNoStorage, "cannot create the data directory");
  }
  Fd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return base::fail(errors::kNoStorage, "cannot open the data directory");
  }
  for (const auto& part : relative) {
    if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(errors::kNoStorage, "mkdir failed");
    }
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      return base::fail(errno == ELOOP ? errors::kUnsafePath : errors::kNoStorage, part.string());
    }
    dir = std::move(next);
  }
  if (!relative.empty() && ::fchmod(dir.get(), 0700) != 0) {
    return base::fail(errors::kNoStorage, "chmod failed");
  }
  return dir;
}

// Refuses a symbolic link anywhere between the section directory and the data directory
// before anything is created, so the checks come in their documented order.
base::Status refuse_links(const fs::path& data_dir, const fs::path& relative) {
  fs::path path = data_dir;
  for (const auto& part : relative) {
    path /= part;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      return base::fail(errors::kUnsafePath, path.string());
    }
  }
  return {};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

base::Result<std::string> write_file(int dir, const std::string& file, const base::Json& value) {
  if (!value.is_string()) {
    return base::fail(errors::kBadValue);
  }
  std::string stem = file.substr(0, file.size() - std::string_view(".json").size());
  std::string temp =
      stem + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(NEXT.fetch_add(1));
  Fd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    return base::fail(errors::kNoStorage, "cannot create the temporary file");
  }
  // fsync stands in for a full flush to the device; Linux's fsync already reaches it.
  bool ok = write_all(out.get(), value.get_ref<const std::string&>()) && ::fsync(out.get()) == 0 &&
            ::renameat(dir, temp.c_str(), dir, file.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir, temp.c_str(), 0);
    return base::fail(errors::kWriteFailed);
  }
  return std::string();
}

base::Result<std::string> read_file(int dir, const std::string& file) {
  Fd in(::openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) {
      return std::string();
    }
    return base::fail(errors::kReadFailed, std::strerror(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::fail(errors::kReadFailed, std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(text)) {
    return base::fail(errors::kReadFailed, "not UTF-8");
  }
  return text;
}

}  // namespace

base::Result<StoragePlan> plan_storage(const base::Json& req) {
  auto section = req.is_object() ? req.find("section") : req.end();
  if (!req.is_object() || section == req.end() || !section->is_string()) {
    return base::fail(errors::kBadSection);
  }
  const auto& name = section->get_ref<const std::string&>();
  StoragePlan plan;
  if (auto value = req.find("value"); value != req.end()) {
    plan.value = *value;
  }
  if (name == "vault") {
    plan.file = "local-privacy-dev-vault.json";
    return plan;
  }
  auto hash = req.find("hash");
  plan.scope = hash != req.end() && hash->is_string() ? hash->get<std::string>() : "";
  if (!is_scope(plan.scope)) {
    return base::fail(errors::kInvalidScope);
  }
  if (name == "meta" || name == "llm") {
    plan.section = name == "meta" ? Section::meta : Section::llm;
    plan.relative = "local-privacy-" + name;
    plan.file = plan.scope + ".json";
  } else if (name == "home") {
    plan.section = Section::home;
    plan.relative = fs::path("privacy") / plan.scope;
  } else {
    return base::fail(errors::kBadSection);
  }
  return plan;
}

base::Result<std::string> storage(const std::string& data_dir, const base::Json& req) {
  if (data_dir.empty() || data_dir.front() != '/') {
    return base::fail(errors::kNoStorage, "data directory is not absolute");
  }
  auto plan = plan_storage(req);
  if (!plan) {
    return tl::unexpected(plan.error());
  }
  fs::path root(data_dir);
  if (auto refused = refuse_links(root, plan->relative); !refused) {
    return tl::unexpected(refused.error());
  }
  auto dir = open_section(root, plan->relative);
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  if (plan->section == Section::home) {
    std::string path = (root / plan->relative).string();
    if (!base::is_valid_utf8(path)) {
      return base::fail(errors::kInvalidHome);
    }
    return path;
  }
  if (plan->value) {
    return write_file(dir->get(), plan->file, *plan->value);
  }
  return read_file(dir->get(), plan->file);
}

}  // namespace quillmere::local_privacy
