#include "platform/mac/url_session/internal/worker.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <tuple>

#include "platform/base/ascii.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/mac/url_session/errors.hpp"
#include "platform/mac/url_session/internal/response_head.hpp"

namespace mac::url::internal {

// The state of one request of a task (a followed redirect starts another). Worker thread.
struct Transfer {
  TaskRef task;
  Request request;
  std::uint64_t attempt = 0;
  int redirects = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  SessionCore* core = nullptr;

  int fd = -1;            // download tasks: the body file
  std::string temp_path;  // deleted with the transfer unless handed on

  ResponseHead head;
  bool redirecting = false;  // the response is a redirect, offered once complete
  std::int64_t expected = -1;
  std::int64_t written = 0;
  bool storage_failed = false;
  char error_text[CURL_ERROR_SIZE] = {};
  // Idle time-out: no header or body data for `idle_limit` fails the request.
  std::chrono::milliseconds idle_limit{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  Transfer(TaskRef t, Request r) : task(std::move(t)), request(std::move(r)) {}
  ~Transfer() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(header_list);
    if (fd >= 0) {
      ::close(fd);
    }
    if (!temp_path.empty()) {
      ::unlink(temp_path.c_str());
    }
  }

  Response response() const {
    return Response{request.url(), head.status(), head.headers(), expected};
  }

  void headers_complete();
  void report_progress();
};

namespace {

std::atomic<std::uint64_t> next_attempt{1};

constexpr long kReceiveBuffer = 512L * 1024;

class DefaultDelegate final : public TaskDelegate {};

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  if (t.head.feed(std::string_view(data, n))) {
    t.headers_complete();
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  if (t.task->kind() == TaskKind::download) {
    if (!base::write_all(t.fd, base::ByteView(reinterpret_cast<const std::uint8_t*>(data), n))) {
      t.storage_failed = true;
      return 0;  // any short count aborts the transfer
    }
    if (!t.redirecting) {
      t.written += static_cast<std::int64_t>(n);
      t.report_progress();
    }
    return n;
  }
  if (!t.redirecting) {
    const TaskRef task = t.task;
    t.core->deliver([task, bytes = base::Bytes(data, data + n)] {
      if (task->state() == TaskState::running) {
        delegate_for(*task)->did_receive_data(task, bytes);
      }
    });
  }
  return n;
}

// Adds the configuration's CA certificates to each new TLS context; verification stays on.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto& ca = *static_cast<const ExtraCa*>(user);
  if (ca.failed) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (void* cert : ca.certs) {
    X509_STORE_add_cert(store, static_cast<X509*>(cert));
  }
  return CURLE_OK;
}

base::Error error_for(CURLcode code, const Transfer& t) {
  std::string detail = curl_easy_strerror(code);
  if (t.error_text[0] != '\0') {
    detail += std::string(": ") + t.error_text;
  }
  base::ErrorCode name = errors::kNetworkFailed;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      name = errors::kTimedOut;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      name = errors::kCannotConnect;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      name = errors::kTlsFailed;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      name = errors::kUnsupportedUrl;
      break;
    case CURLE_WRITE_ERROR:
      name = t.storage_failed ? errors::kStorageFailed : errors::kNetworkFailed;
      break;
    default:
      break;
  }
  return base::Error{name, detail};
}

void set_method(CURL* easy, const Request& r) {
  if (r.method() == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (r.method() == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body().size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(r.body().data()));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method().c_str());
  }
}

void configure(Transfer& t, SessionCore& core, CURLSH* share) {
  CURL* e = t.easy;
  const Request& r = t.request;
  const Configuration& c = core.configuration();
  const auto timeout = r.timeout().value_or(c.request_timeout);
  curl_easy_setopt(e, CURLOPT_URL, r.url().absolute_string().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects go to the delegate
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);      // send the path as the caller wrote it
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
  // A proxy tunnel's own "200 Connection established" block is not the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Larger reads than the 16 KiB default: fewer system calls and callbacks on fast links.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  t.idle_limit = timeout;  // checked by the worker: libcurl's low-speed limit averages
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.resource_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &core.extra_ca());
  if (r.should_handle_cookies()) {
    // The session's store, with the cookie engine on ("" reads no file).
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  }
  set_method(e, r);
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  for (const auto& [name, value] : r.headers()) {
    // "Name;" is libcurl's spelling of a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
}

bool supported(const Url& url) {
  const std::string scheme = base::ascii_lower(url.scheme());
  return (scheme == "http" || scheme == "https") && url.host().has_value();
}

bool make_temp_file(Transfer& t, const Configuration& c) {
  std::error_code ec;
  const std::filesystem::path dir = c.temporary_directory.empty()
                                        ? std::filesystem::temp_directory_path(ec)
                                        : c.temporary_directory;
  if (ec) {
    return false;
  }
  std::string name = (dir / "qm-download-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return false;
  }
  t.fd = fd;
  t.temp_path = std::move(name);
  return true;
}

// (scheme, host, port) with the scheme's default port filled in (RFC 6454 §4).
std::tuple<std::string, std::string, int> origin_of(const Url& url) {
  const std::string scheme = base::ascii_lower(url.scheme());
  const int port = url.port() ? *url.port() : (scheme == "https" ? 443 : 80);
  return {scheme, base::ascii_lower(url.host().value_or("")), port};
}

// The request the delegate is offered for a redirect to `to`.
Request proposed_request(const Transfer& t, Url to) {
  Request next = t.request;
  // Credentials the caller set for one origin do not travel to another on their own; the
  // delegate may put them back (as the fetch standard and libcurl's own redirects behave).
  if (origin_of(next.url()) != origin_of(to)) {
    for (const char* field : {"Authorization", "Cookie", "Proxy-Authorization"}) {
      next.remove_value(field);
    }
  }
  next.set_url(std::move(to));
  // RFC 9110 §15.4: 303 turns into GET, and so do 301 and 302 after POST, as browsers do.
  if ((t.head.status() == 303 && next.method() != "HEAD") ||
      ((t.head.status() == 301 || t.head.status() == 302) && next.method() == "POST")) {
    next.set_method("GET");
    next.set_body({});
  }
  return next;
}

}  // namespace

void Transfer::headers_complete() {
  const Response r = response();
  expected = content_length(r);
  redirecting = is_redirect_status(head.status()) && r.value_for("Location").has_value();
  if (redirecting) {
    return;  // the task's response only if the delegate refuses to follow
  }
  {
    std::lock_guard lock(task->mutex_);
    task->response_ = r;
    task->response_->expected_content_length = expected;
    task->progress_ = Task::Progress{attempt, 0, expected};
  }
  if (task->kind() == TaskKind::download) {
    core->deliver([task = task, path = std::filesystem::path(temp_path)] {
      if (task->state() == TaskState::running) {
        delegate_for(*task)->did_begin_body(task, path);
      }
    });
  }
}

// Publishes the bytes written so far; one report is queued at a time and picks up whatever
// arrived before it runs, so a fast transfer cannot flood the delegate queue.
void Transfer::report_progress() {
  {
    std::lock_guard lock(task->mutex_);
    task->progress_.written = written;
    if (task->progress_posted_) {
      return;
    }
    task->progress_posted_ = true;
  }
  core->deliver([task = task] {
    std::int64_t delta = 0;
    Task::Progress now;
    {
      std::lock_guard lock(task->mutex_);
      task->progress_posted_ = false;
      if (task->state_ != TaskState::running) {
        return;
      }
      if (task->reported_.attempt != task->progress_.attempt) {
        task->reported_ = Task::Progress{task->progress_.attempt, 0, -1};
      }
      now = task->progress_;
      delta = now.written - task->reported_.written;
      task->reported_.written = now.written;
    }
    if (delta > 0) {
      delegate_for(*task)->did_write_data(task, delta, now.written, now.expected);
    }
  });
}

std::shared_ptr<TaskDelegate> delegate_for(const Task& task) {
  {
    std::lock_guard lock(task.mutex_);
    if (task.delegate_) {
      return task.delegate_;
    }
  }
  if (const auto& d = task.core_->session_delegate()) {
    return d;
  }
  static const auto fallback = std::make_shared<DefaultDelegate>();
  return fallback;
}

void RedirectGate::answer(std::optional<Request> request) {
  if (answered.exchange(true)) {
    return;
  }
  const auto session = core.lock();
  if (!session) {
    return;
  }
  std::lock_guard lock(task->mutex_);
  if (task->completion_posted_) {
    return;
  }
  session->post([t = task, a = attempt, r = std::move(request)](Worker& w) mutable {
    w.answer_redirect(t, a, std::move(r));
  });
}

Worker::Worker(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

Worker::~Worker() {
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(core_->multi_, easy);
  }
}

void Worker::start(const TaskRef& task) {
  if (task->state() != TaskState::running) {
    return;  // cancelled before it started; the queued cancel completes it
  }
  begin(task, task->original_request(), 0);
}

void Worker::begin(const TaskRef& task, Request request, int redirects) {
  if (!supported(request.url())) {
    post_completion(task, base::Error{errors::kUnsupportedUrl, request.url().absolute_string()});
    return;
  }
  auto t = std::make_unique<Transfer>(task, std::move(request));
  t->attempt = next_attempt++;
  t->redirects = redirects;
  t->core = core_.get();
  if (task->kind() == TaskKind::download && !make_temp_file(*t, core_->configuration())) {
    post_completion(task, base::Error{errors::kStorageFailed, "temporary file"});
    return;
  }
  t->easy = curl_easy_init();
  configure(*t, *core_, core_->share_);
  curl_multi_add_handle(core_->multi_, t->easy);
  CURL* easy = t->easy;
  active_.emplace(easy, std::move(t));
}

std::unique_ptr<Transfer> Worker::take_active(const TaskRef& task) {
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    if (it->second->task == task) {
      auto t = std::move(it->second);
      curl_multi_remove_handle(core_->multi_, it->first);
      active_.erase(it);
      return t;
    }
  }
  return nullptr;
}

void Worker::cancel(const TaskRef& task) {
  const base::Error cancelled{errors::kCancelled, ""};
  if (auto t = take_active(task)) {
    fail(std::move(t), cancelled);
    return;
  }
  if (auto it = awaiting_.find(task->identifier()); it != awaiting_.end()) {
    auto t = std::move(it->second);
    awaiting_.erase(it);
    fail(std::move(t), cancelled);
    return;
  }
  post_completion(task, cancelled);  // never started
}

void Worker::finished(CURL* easy, CURLcode result) {
  auto it = active_.find(easy);
  if (it == active_.end()) {
    return;
  }
  auto t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(core_->multi_, easy);
  if (result != CURLE_OK) {
    const base::Error error = error_for(result, *t);
    fail(std::move(t), error);
    return;
  }
  if (t->redirecting) {
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    auto next_url = location != nullptr ? Url::parse(location) : std::nullopt;
    if (next_url) {
      if (t->redirects >= kMaxRedirects) {
        fail(std::move(t), base::Error{errors::kTooManyRedirects, ""});
        return;
      }
      Request next = proposed_request(*t, std::move(*next_url));
      const Response response = t->response();
      offer_redirect(std::move(t), response, std::move(next));
      return;
    }
  }
  settle(std::move(t));
}

void Worker::offer_redirect(std::unique_ptr<Transfer> t, Response response, Request next) {
  const TaskRef task = t->task;
  auto gate = std::make_shared<RedirectGate>();
  gate->core = core_;
  gate->task = task;
  gate->attempt = t->attempt;
  awaiting_.emplace(task->identifier(), std::move(t));
  core_->deliver([task, response = std::move(response), next = std::move(next), gate]() mutable {
    if (task->state() != TaskState::running) {
      return;  // cancelled meanwhile; the cancel completes the task
    }
    delegate_for(*task)->will_perform_redirection(task, response, std::move(next),
                                                  RedirectDecision(std::move(gate)));
  });
}

void Worker::answer_redirect(const TaskRef& task, std::uint64_t attempt,
                             std::optional<Request> next) {
  const auto it = awaiting_.find(task->identifier());
  if (it == awaiting_.end() || it->second->attempt != attempt) {
    return;
  }
  auto t = std::move(it->second);
  awaiting_.erase(it);
  if (!next) {
    settle(std::move(t));  // the redirecting response is the task's answer
    return;
  }
  const int redirects = t->redirects + 1;
  t.reset();  // its body file goes
  begin(task, std::move(*next), redirects);
}

void Worker::settle(std::unique_ptr<Transfer> t) {
  const TaskRef task = t->task;
  {
    std::lock_guard lock(task->mutex_);
    task->response_ = t->response();
  }
  if (task->kind() != TaskKind::download) {
    post_completion(task, std::nullopt);
    return;
  }
  ::close(t->fd);
  t->fd = -1;
  const std::filesystem::path location = std::exchange(t->temp_path, {});
  post_completion(task, std::nullopt, [task, location](bool cancelled) {
    if (!cancelled) {
      delegate_for(*task)->did_finish_downloading(task, location);
    }
    ::unlink(location.c_str());
  });
}

void Worker::fail(std::unique_ptr<Transfer> t, base::Error error) {
  const TaskRef task = t->task;
  t.reset();
  post_completion(task, std::move(error));
}

void Worker::post_completion(const TaskRef& task, std::optional<base::Error> error,
                             std::function<void(bool)> before) {
  {
    std::lock_guard lock(task->mutex_);
    if (task->completion_posted_) {
      return;
    }
    task->completion_posted_ = true;
  }
  core_->deliver([task, error = std::move(error), before = std::move(before)]() mutable {
    bool cancelled = false;
    {
      std::lock_guard lock(task->mutex_);
      cancelled = task->state_ == TaskState::canceling;
    }
    if (before) {
      before(cancelled);
    }
    if (cancelled && !error) {
      error = base::Error{errors::kCancelled, ""};
    }
    // The delegate to call is taken as the task completes: it sees its task completed, and the
    // task lets go of the delegate once the call returns.
    std::shared_ptr<TaskDelegate> delegate = delegate_for(*task);
    {
      std::lock_guard lock(task->mutex_);
      task->state_ = TaskState::completed;
      task->delegate_.reset();
    }
    delegate->did_complete(task, error);
  });
  core_->forget(task->identifier());
}

void Worker::expire_idle() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = active_.begin(); it != active_.end();) {
    Transfer& t = *it->second;
    if (now - t.last_activity <= t.idle_limit) {
      ++it;
      continue;
    }
    auto expired = std::move(it->second);
    curl_multi_remove_handle(core_->multi_, it->first);
    it = active_.erase(it);
    fail(std::move(expired), base::Error{errors::kTimedOut, "no data"});
  }
}

void Worker::run() {
  CURLM* multi = core_->multi_;
  while (auto commands = core_->take_commands()) {
    for (auto& command : *commands) {
      command(*this);
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        finished(message->easy_handle, message->data.result);
      }
    }
    expire_idle();
    // While transfers run, wake often enough to notice idle ones.
    curl_multi_poll(multi, nullptr, 0, active_.empty() ? 1000 : 100, nullptr);
  }
  if (const auto& delegate = core_->session_delegate()) {
    core_->deliver([delegate] { delegate->did_become_invalid(); });
  }
}

void run_worker(std::shared_ptr<SessionCore> core) {
  Worker worker(std::move(core));
  worker.run();
}

}  // namespace mac::url::internal
