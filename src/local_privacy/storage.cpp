#include "src/local_privacy/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/ascii.hpp"
#include "platform/base/atomic_replace.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/no_follow.hpp"
#include "platform/base/owned_fd.hpp"
#include "platform/base/utf8.hpp"
#include "src/local_privacy/errors.hpp"
#include "src/local_privacy/helper_host.hpp"

namespace quillmere::local_privacy {
namespace {

using Fd = base::OwnedFd;
namespace fs = std::filesystem;

bool is_scope(const std::string& scope) {
  return scope.size() == 24 && base::is_hex(scope);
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
  Fd start(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start.valid()) {
    return base::fail(errors::kNoStorage, "cannot open the data directory");
  }
  std::vector<std::string> names;
  for (const auto& part : relative) {
    names.push_back(part.string());
  }
  auto dir = base::walk_from(std::move(start), names, {.create_from = 0});
  if (!dir) {
    const base::FsError& e = dir.error();
    if (e.call == base::FsError::Call::make_dir) {
      return base::fail(errors::kNoStorage, "mkdir failed");
    }
    return base::fail(e.errnum == ELOOP ? errors::kUnsafePath : errors::kNoStorage,
                      relative.string());
  }
  if (!relative.empty() && ::fchmod(dir->get(), 0700) != 0) {
    return base::fail(errors::kNoStorage, "chmod failed");
  }
  return std::move(*dir);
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

base::Result<std::string> write_file(int dir, const std::string& file, const base::Json& value) {
  if (!value.is_string()) {
    return base::fail(errors::kBadValue);
  }
  // fsync stands in for a full flush to the device; Linux's fsync already reaches it.
  const auto written = base::atomic_replace(
      dir, file, base::as_bytes(value.get_ref<const std::string&>()), {.mode = 0600});
  if (!written) {
    if (written.error().call == base::FsError::Call::create) {
      return base::fail(errors::kNoStorage, "cannot create the temporary file");
    }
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
  if (const int e = base::read_all(in.get(), text, text.max_size()); e != 0) {
    return base::fail(errors::kReadFailed, std::strerror(e));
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
