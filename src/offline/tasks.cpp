#include "src/offline/tasks.hpp"

#include <unistd.h>

#include <map>

#include "src/events.hpp"

namespace quillmere::apple_offline {
namespace {

struct Entry {
  JobRef job;
  mac::url::TaskRef task;  // null while waiting or before the first attempt
};

struct Table {
  std::mutex mutex;
  std::map<std::string, Entry> entries;  // guarded by mutex
};

// Never destroyed: delegate queues may still finish work during static destruction.
Table& table() {
  static Table& t = *new Table();
  return t;
}

// The entry of `job`, or end() when its id has none or the id now belongs to another job.
std::map<std::string, Entry>::iterator find(Table& t, const Job& job) {
  auto it = t.entries.find(job.download_id);
  if (it == t.entries.end() || it->second.job.get() != &job) {
    return t.entries.end();
  }
  return it;
}

}  // namespace

void send_event(base::Json event) {
  Events::try_send(offline::EVENTS, std::move(event));
}

void Job::fail(std::string_view code) const {
  if (!tasks::remove(*this)) {
    return;
  }
  tasks::remove_staging(*this);
  send_event({{"event", "failed"},
              {"downloadId", download_id},
              {"code", std::string(code)},
              {"message", std::string(code)}});
}

namespace tasks {

bool insert(const JobRef& job) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.entries.try_emplace(job->download_id, Entry{job, nullptr}).second;
}

bool is_live(const Job& job) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return find(t, job) != t.entries.end();
}

bool store_task(const Job& job, mac::url::TaskRef task) {
  mac::url::TaskRef previous;  // released after the lock
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = find(t, job);
  if (it == t.entries.end()) {
    return false;
  }
  previous = std::exchange(it->second.task, std::move(task));
  return true;
}

bool remove(const Job& job) {
  return with_live(job, [] { return true; });
}

bool remove_id(const std::string& download_id, mac::url::TaskRef& task) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(download_id);
  if (it == t.entries.end()) {
    return false;
  }
  task = std::move(it->second.task);
  t.entries.erase(it);
  return true;
}

bool with_live(const Job& job, const std::function<bool()>& step) {
  Entry removed;  // its task is released after the lock
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = find(t, job);
  if (it == t.entries.end()) {
    return false;
  }
  if (step()) {
    removed = std::move(it->second);
    t.entries.erase(it);
  }
  return true;
}

void remove_staging(const Job& job) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (const auto& [id, entry] : t.entries) {
    if (entry.job.get() != &job && entry.job->staging == job.staging) {
      return;
    }
  }
  ::unlink(job.staging.c_str());
}

}  // namespace tasks
}  // namespace quillmere::apple_offline
