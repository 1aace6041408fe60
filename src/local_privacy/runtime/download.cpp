#include "src/local_privacy/runtime/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/base/fd_io.hpp"
#include "platform/mac/url_session/session.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/errors.hpp"
#include "src/local_privacy/runtime/internal/files.hpp"

namespace quillmere::local_privacy::runtime::download {
namespace {

using namespace std::chrono_literals;

struct Message {
  enum Kind { block, end, failure } kind;
  base::Bytes data;
};

// The bounded chunk channel between the session's delegate queue and the fetch loop. Four
// messages at most, so a slow sink slows the transfer instead of growing memory.
class Chunks {
 public:
  static constexpr std::size_t kRoom = 4;

  // Waits for room; dropped once the receiver closed.
  void send(Message m) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return closed_ || queue_.size() < kRoom; });
    if (closed_) {
      return;
    }
    queue_.push_back(std::move(m));
    ready_.notify_one();
  }

  // A message, or nullopt when none came within `wait`.
  std::optional<Message> receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return !queue_.empty(); })) {
      return std::nullopt;
    }
    Message m = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return m;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queue_.clear();
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Message> queue_;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
};

class Delegate : public mac::url::TaskDelegate {
 public:
  Delegate(std::shared_ptr<Chunks> chunks, bool allow_redirects)
      : chunks_(std::move(chunks)), allow_redirects_(allow_redirects) {}

  void will_perform_redirection(const mac::url::TaskRef&, const mac::url::Response&,
                                mac::url::Request next,
                                mac::url::RedirectDecision decide) override {
    if (allow_redirects_ && next.url().scheme() == "https") {
      decide(std::move(next));
    } else {
      decide(std::nullopt);  // the redirecting response completes the task and fails by status
    }
  }

  void did_receive_data(const mac::url::TaskRef&, base::ByteView data) override {
    chunks_->send({Message::block, base::Bytes(data.begin(), data.end())});
  }

  void did_complete(const mac::url::TaskRef& task,
                    const std::optional<base::Error>& error) override {
    auto response = task->response();
    bool ok = !error && response && response->status_code == 200;
    chunks_->send({ok ? Message::end : Message::failure, {}});
  }

 private:
  std::shared_ptr<Chunks> chunks_;
  const bool allow_redirects_;
};

base::Status append(Sink& sink, base::ByteView data) {
  if (auto* buffer = std::get_if<base::Bytes*>(&sink)) {
    (*buffer)->insert((*buffer)->end(), data.begin(), data.end());
    return {};
  }
  if (!base::write_all(std::get<int>(sink), data)) {
    return base::fail(errors::kNoStorage, "archive write failed");
  }
  return {};
}

// The fetch loop proper; the caller ends the session however this returns.
base::Status pump(Chunks& chunks, Sink& sink, std::uint64_t limit, const Job& job,
                  const std::optional<std::string>& version) {
  std::uint64_t received = 0;
  std::optional<std::chrono::steady_clock::time_point> last_progress;
  for (;;) {
    auto message = chunks.receive(100ms);
    if (message && message->kind == Message::end) {
      return {};
    }
    if (message && message->kind == Message::failure) {
      return base::fail(errors::kDownloadFailed, "transfer failed");
    }
    if (message) {
      received += message->data.size();
      if (received > limit) {
        return base::fail(errors::kSizeMismatch, "more than " + std::to_string(limit) + " bytes");
      }
      if (auto ok = append(sink, message->data); !ok) {
        return ok;
      }
      auto now = std::chrono::steady_clock::now();
      if (version && (!last_progress || now - *last_progress >= 100ms)) {
        Job::progress("downloading", received, limit, *version);
        last_progress = now;
      }
    }
    if (job.cancelled()) {
      return base::fail(errors::kCancelled, "install cancelled");
    }
  }
}

}  // namespace

base::Status fetch(const std::string& url, Sink sink, std::uint64_t limit, const Job& job,
                   const std::optional<std::string>& version) {
  if (url.size() < 8 || url.rfind("https://", 0) != 0) {
    return base::fail(errors::kInvalidUrl, "not an https address");
  }
  if (job.cancelled()) {
    return base::fail(errors::kCancelled, "install cancelled");
  }
  auto parsed = mac::url::Url::parse(url);
  if (!parsed || !parsed->host()) {
    return base::fail(errors::kInvalidUrl, "unusable address");
  }
  auto configuration = mac::url::Configuration::ephemeral();
  configuration.request_timeout = 30s;
  configuration.resource_timeout = 600s;
  mac::url::Request request(std::move(*parsed));
  request.set_should_handle_cookies(false);

  auto session = mac::url::Session::make(configuration);
  auto task = session.data_task(std::move(request));
  if (!task) {
    return base::fail(errors::kDownloadFailed, task.error().code);
  }
  auto chunks = std::make_shared<Chunks>();
  (*task)->set_delegate(std::make_shared<Delegate>(chunks, version.has_value()));
  (*task)->resume();
  auto result = pump(*chunks, sink, limit, job, version);
  // Release a delegate blocked on a full channel before cancelling, so the delegate queue
  // can deliver the completion.
  chunks->close();
  session.invalidate_and_cancel();
  return result;
}

base::Status archive(const std::filesystem::path& attempt, const Release& release, const Job& job) {
  const auto path = attempt / kArchiveFileName;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::fail(errors::kNoStorage, "cannot create " + path.string());
  }
  auto result = [&]() -> base::Status {
    auto feed_base = base();
    if (!feed_base) {
      return base::fail(feed_base.error());
    }
    return fetch(*feed_base + "/" + release.entry.url, fd, release.entry.size, job,
                 release.version);
  }();
  if (::close(fd) != 0 && result) {
    result = base::fail(errors::kNoStorage, "close " + path.string());
  }
  if (result && job.cancelled()) {
    return base::fail(errors::kCancelled, "install cancelled");
  }
  return result;
}

}  // namespace quillmere::local_privacy::runtime::download
