#include "src/local_privacy/runtime/install.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "platform/base/uuid.hpp"
#include "src/local_privacy/runtime/archive.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/download.hpp"
#include "src/local_privacy/runtime/errors.hpp"
#include "src/local_privacy/runtime/internal/files.hpp"
#include "src/local_privacy/runtime/selection.hpp"

namespace quillmere::local_privacy::runtime {
namespace {

namespace fs = std::filesystem;

struct Current {
  std::mutex mutex;
  JobRef job;  // guarded by mutex; the running install, if any
};

Current& current() {
  static Current* c = new Current();
  return *c;
}

struct RunningCheck {
  std::mutex mutex;
  std::function<bool()> check;  // guarded by mutex
};

RunningCheck& running_check() {
  static RunningCheck* r = new RunningCheck();
  return *r;
}

bool helper_running() {
  std::function<bool()> check;
  {
    std::lock_guard lock(running_check().mutex);
    check = running_check().check;
  }
  return check && check();
}

// Owns one attempt directory and removes it on every way out of the attempt.
class Temp {
 public:
  explicit Temp(fs::path path) : path_(std::move(path)) {}
  ~Temp() { internal::remove_tree(path_); }
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool rename_path(const fs::path& from, const fs::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// Everything in "versions" but the active version goes; failures are left for a later run.
void remove_other_versions(const fs::path& versions, const fs::path& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != keep) {
      internal::remove_tree(it->path());
    }
  }
}

// Steps after the feed check: stage, download, verify, unpack and activate.
base::Status stage_and_activate(const fs::path& data_dir, const Release& release, const Job& job) {
  const fs::path root = runtime_root(data_dir);
  if (auto ok = safe_path(root); !ok) {
    return ok;
  }
  if (auto ok = secure_dir(root); !ok) {
    return ok;
  }
  if (auto ok = secure_dir(root / "staging"); !ok) {
    return ok;
  }
  auto id = base::generate_uuid_v4();
  if (!id) {
    return base::fail(errors::kNoStorage, "no attempt id");
  }
  Temp attempt(root / "staging" / *id);
  if (auto ok = secure_dir(attempt.path()); !ok) {
    return ok;
  }
  const std::uint64_t size = release.entry.size;
  Job::progress("downloading", 0, size, release.version);
  if (auto ok = download::archive(attempt.path(), release, job); !ok) {
    return ok;
  }
  Job::progress("verifying", size, size, release.version);
  const fs::path file = attempt.path() / download::kArchiveFileName;
  if (auto ok = archive::validate_download(file, size, release.entry.sha256); !ok) {
    return ok;
  }
  const fs::path tree = attempt.path() / "root";
  if (auto ok = secure_dir(tree); !ok) {
    return ok;
  }
  if (auto ok = archive::extract(file, tree, job); !ok) {
    return ok;
  }
  archive::Expected expected{release.application_id, release.version, release.entry.team_id,
                             release.entry.manifest_sha256};
  if (auto ok = archive::verify(tree, expected, &job); !ok) {
    return ok;
  }
  return activate(root, attempt.path(), release, job);
}

base::Result<base::Json> run(const fs::path& data_dir, const Job& job) {
  Job::progress("checking", 0);
  auto release = latest(job);
  if (!release) {
    return base::fail(release.error());
  }
  if (installed(data_dir) != release->version || !checked(data_dir)) {
    if (auto ok = stage_and_activate(data_dir, *release, job); !ok) {
      return base::fail(ok.error());
    }
  }
  Job::progress("ready", release->entry.size, release->entry.size, release->version);
  return runtime::status(data_dir);
}

bool has_entries(const fs::path& dir) {
  if (internal::is_link(dir)) {
    return false;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return false;
  }
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

}  // namespace

void set_helper_running_check(std::function<bool()> running) {
  std::lock_guard lock(running_check().mutex);
  running_check().check = std::move(running);
}

base::Result<base::Json> install(const fs::path& data_dir) {
  JobRef job;
  bool joined = false;
  {
    std::lock_guard lock(current().mutex);
    joined = current().job != nullptr;
    if (!joined) {
      current().job = std::make_shared<Job>();
    }
    job = current().job;
  }
  if (joined) {
    return job->wait();  // the joined job's outcome; no progress of our own
  }
  auto outcome = run(data_dir, *job);
  if (!outcome) {
    const std::string& code = outcome.error().code;
    Job::progress(code == errors::kCancelled ? "not_installed" : "error", 0, std::nullopt,
                  std::nullopt, code);
  }
  {
    std::lock_guard lock(current().mutex);
    current().job.reset();
  }
  job->finish(outcome);
  return outcome;
}

JobRef current_job() {
  std::lock_guard lock(current().mutex);
  return current().job;
}

void cancel() {
  std::lock_guard lock(current().mutex);
  if (current().job) {
    current().job->cancel();
  }
}

base::Status activate(const fs::path& root, const fs::path& attempt, const Release& release,
                      const Job& job) {
  std::lock_guard activation(activation_mutex());
  if (job.cancelled()) {
    return base::fail(errors::kCancelled, "install cancelled");
  }
  const fs::path versions = root / "versions";
  if (auto ok = secure_dir(versions); !ok) {
    return ok;
  }
  const fs::path target = versions / release.version;
  const fs::path new_state = attempt / kStateFileName;
  const std::string state_text = base::dump_compact(release.state);
  if (auto ok = internal::write_new_file(new_state, base::as_bytes(state_text), 0600); !ok) {
    return ok;
  }
  const fs::path replaced = attempt / "replaced";
  if (present(target)) {
    if (helper_running()) {
      return base::fail(errors::kComponentBusy, "the helper uses version " + release.version);
    }
    if (!rename_path(target, replaced)) {
      return base::fail(errors::kNoStorage, "cannot move the old tree aside");
    }
  }
  if (!rename_path(attempt / "root", target)) {
    if (present(replaced)) {
      (void)rename_path(replaced, target);
    }
    return base::fail(errors::kNoStorage, "cannot move the new tree in");
  }
  if (!rename_path(new_state, root / kStateFileName)) {
    (void)rename_path(target, attempt / "root");
    if (present(replaced)) {
      (void)rename_path(replaced, target);
    }
    return base::fail(errors::kNoStorage, "cannot switch the state file");
  }
  if (!helper_running()) {
    remove_other_versions(versions, target);
  }
  return {};
}

base::Json status(const fs::path& data_dir) {
  const bool is_bundled = bundled().has_value();
  const auto version = installed(data_dir);
  const base::Json progress = last_progress();
  auto member = [&progress](const char* key) {
    return progress.is_object() && progress.contains(key) ? progress[key] : base::Json(nullptr);
  };
  std::string state = version ? "ready" : "not_installed";
  if (is_bundled) {
    state = "ready";
  } else if (member("state").is_string() && member("state") != "ready") {
    state = member("state").get<std::string>();
  }
  auto received = base::exact_u64(member("received"));
  bool has_data = has_entries(data_dir / "privacy") || has_entries(data_dir / "local-privacy-meta");
  return base::Json{{"state", state},
                    {"bundled", is_bundled},
                    {"installedVersion", version ? base::Json(*version) : base::Json(nullptr)},
                    {"hasExistingData", has_data},
                    {"received", received ? *received : 0},
                    {"total", member("total")},
                    {"percent", member("percent")},
                    {"error", member("error")}};
}

}  // namespace quillmere::local_privacy::runtime
