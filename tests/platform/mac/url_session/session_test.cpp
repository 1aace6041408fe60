// URL sessions against in-process HTTP and HTTPS servers on loopback, with a CA made by the
// test: status codes, progress, unknown lengths, redirects, cookies, TLS trust, cancel and
// invalidation.
// Debian's cpp-httplib comes with OpenSSL support switched on by its pkg-config flags.
#include "platform/mac/url_session/session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "platform/mac/url_session/errors.hpp"
#include "tests/platform/mac/url_session/test_pki.hpp"
#include "tests/support/listen_in_background.hpp"

namespace mac::url {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + i % 26);
  }
  return s;
}

// Records what a task or session reports, and on which threads.
class Recorder : public SessionDelegate {
 public:
  std::function<void(const TaskRef&, const Response&, Request, RedirectDecision)> on_redirect;
  std::function<void(const TaskRef&)> on_progress;

  void will_perform_redirection(const TaskRef& task, const Response& response, Request next,
                                RedirectDecision decide) override {
    note("redirect " + std::to_string(response.status_code) + " " + next.url().absolute_string());
    if (on_redirect) {
      on_redirect(task, response, std::move(next), std::move(decide));
    } else {
      decide(std::move(next));
    }
  }
  void did_receive_data(const TaskRef&, base::ByteView data) override {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    data_.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  void did_write_data(const TaskRef& task, std::int64_t bytes, std::int64_t total,
                      std::int64_t expected) override {
    {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      progress_sum_ += bytes;
      last_total_ = total;
      expected_.insert(expected);
      events_.push_back("progress");
    }
    if (on_progress) {
      on_progress(task);
    }
    note("progress done");
  }
  void did_finish_downloading(const TaskRef&, const fs::path& location) override {
    std::ifstream in(location, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    struct stat st {};
    ::stat(location.c_str(), &st);
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    mode_ = st.st_mode & 0777;
    location_ = location;
    threads_.insert(std::this_thread::get_id());
    events_.push_back("finish");
  }
  void did_complete(const TaskRef& task, const std::optional<base::Error>& error) override {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    events_.push_back("complete");
    error_ = error ? error->code : "";
    response_ = task->response();
    ++completions_;
    changed_.notify_all();
  }
  void did_become_invalid() override {
    std::lock_guard lock(mutex_);
    invalid_ = true;
    events_.push_back("invalid");
    changed_.notify_all();
  }

  bool wait_completions(int n, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return completions_ >= n; });
  }
  bool wait_invalid() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] { return invalid_; });
  }
  void note(std::string e) {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    events_.push_back(std::move(e));
  }

  std::string error() {
    std::lock_guard l(mutex_);
    return error_;
  }
  std::string body() {
    std::lock_guard l(mutex_);
    return body_;
  }
  std::string data() {
    std::lock_guard l(mutex_);
    return data_;
  }
  unsigned mode() {
    std::lock_guard l(mutex_);
    return mode_;
  }
  fs::path location() {
    std::lock_guard l(mutex_);
    return location_;
  }
  std::optional<Response> response() {
    std::lock_guard l(mutex_);
    return response_;
  }
  std::int64_t progress_sum() {
    std::lock_guard l(mutex_);
    return progress_sum_;
  }
  std::int64_t last_total() {
    std::lock_guard l(mutex_);
    return last_total_;
  }
  std::set<std::int64_t> expected() {
    std::lock_guard l(mutex_);
    return expected_;
  }
  std::vector<std::string> events() {
    std::lock_guard l(mutex_);
    return events_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard l(mutex_);
    return threads_;
  }
  int completions() {
    std::lock_guard l(mutex_);
    return completions_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string error_, body_, data_;
  unsigned mode_ = 0;
  fs::path location_;
  std::optional<Response> response_;
  std::int64_t progress_sum_ = 0, last_total_ = 0;
  std::set<std::int64_t> expected_;
  std::vector<std::string> events_;
  std::set<std::thread::id> threads_;
  int completions_ = 0;
  bool invalid_ = false;
};

// A response that sends one chunk and then holds the connection until released.
class Stall {
 public:
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

class UrlSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki(testing::make_test_pki(fs::path(::testing::TempDir()) /
                                                       ("url-pki-" + std::to_string(::getpid()))));
  }

  static void TearDownTestSuite() {
    fs::remove_all(pki_->ca_cert.parent_path());
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    tmp_ = fs::path(::testing::TempDir()) /
           ("url-tmp-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    https_ =
        std::make_unique<httplib::SSLServer>(pki_->server_cert.c_str(), pki_->server_key.c_str());
    wrong_ =
        std::make_unique<httplib::SSLServer>(pki_->wrong_cert.c_str(), pki_->wrong_key.c_str());
    routes(*https_);
    routes(http_);
    wrong_->Get("/bytes/(\\d+)",
                [](const auto&, auto& res) { res.set_content("x", "text/plain"); });
    https_port_ = https_->bind_to_any_port("127.0.0.1");
    http_port_ = http_.bind_to_any_port("127.0.0.1");
    wrong_port_ = wrong_->bind_to_any_port("127.0.0.1");
    threads_.push_back(testing_support::listen_in_background(*https_));
    threads_.push_back(testing_support::listen_in_background(http_));
    threads_.push_back(testing_support::listen_in_background(*wrong_));
  }

  void TearDown() override {
    // Every session of the test is dropped by now; let their threads finish before the next
    // test (and before the process's exit handlers run).
    EXPECT_TRUE(wait_until_all_sessions_ended(15s));
    stall_.release();
    https_->stop();
    http_.stop();
    wrong_->stop();
    for (auto& t : threads_) {
      t.join();
    }
    fs::remove_all(tmp_);
  }

  void routes(httplib::Server& s) {
    s.Get("/bytes/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(pattern(std::stoul(req.matches[1])), "application/octet-stream");
    });
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status != 204 && res.status != 304) {
        res.set_content("status " + std::string(req.matches[1]), "text/plain");
      }
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [sent = 0](std::size_t, httplib::DataSink& sink) mutable {
                                         if (sent++ < 3) {
                                           const std::string chunk = pattern(1000);
                                           sink.write(chunk.data(), chunk.size());
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    });
    s.Get("/header/(.+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value(req.matches[1]), "text/plain");
    });
    s.Get("/to-header", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/header/X-Test", 302);
    });
    s.Get("/to-other", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(http_port_) + "/bytes/5", 307);
      res.set_content("moved away", "text/plain");
    });
    s.Get("/to-auth", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/header/Authorization", 302);
    });
    s.Get("/to-other-auth", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(http_port_) + "/header/Authorization",
                       302);
    });
    s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "login=1; Path=/");
      res.set_redirect("/elsewhere", 302);
    });
    s.Get("/chain/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      res.set_redirect(n == 0 ? "/bytes/1" : "/chain/" + std::to_string(n - 1), 301);
    });
    s.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=abc; Path=/");
      res.set_content("ok", "text/plain");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          1 << 20, "application/octet-stream",
          [this, sent = false](std::size_t, std::size_t, httplib::DataSink& sink) mutable {
            if (!sent) {
              sent = true;
              const std::string chunk = pattern(64 * 1024);
              return sink.write(chunk.data(), chunk.size());
            }
            stall_.wait();
            return false;
          });
    });
  }

  std::string https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }
  std::string http(const std::string& path) const {
    return "http://localhost:" + std::to_string(http_port_) + path;
  }

  Configuration config() const {
    Configuration c;
    c.extra_ca_file = pki_->ca_cert;
    c.temporary_directory = tmp_;
    return c;
  }

  // Runs one task to completion; the recorder holds what it reported.
  std::shared_ptr<Recorder> run(Session& session, Request request,
                                TaskKind kind = TaskKind::download,
                                std::shared_ptr<Recorder> recorder = nullptr) {
    if (!recorder) {
      recorder = std::make_shared<Recorder>();
    }
    auto task = kind == TaskKind::download ? session.download_task(std::move(request))
                                           : session.data_task(std::move(request));
    EXPECT_TRUE(task);
    if (!task) {
      return recorder;
    }
    (*task)->set_delegate(recorder);
    (*task)->resume();
    EXPECT_TRUE(recorder->wait_completions(1));
    return recorder;
  }

  Request get(const std::string& url) const { return Request(*Url::parse(url)); }

  bool temp_dir_empty() const { return fs::is_empty(tmp_); }

  static testing::TestPki* pki_;
  fs::path tmp_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::unique_ptr<httplib::SSLServer> wrong_;
  httplib::Server http_;
  int https_port_ = 0, http_port_ = 0, wrong_port_ = 0;
  std::vector<std::thread> threads_;
  Stall stall_;
};

testing::TestPki* UrlSession::pki_ = nullptr;

TEST_F(UrlSession, DownloadWithKnownLength) {
  Session session = Session::make(config());
  const std::size_t size = 300 * 1024;
  auto r = run(session, get(https("/bytes/" + std::to_string(size))));
  EXPECT_EQ(r->error(), "");
  EXPECT_EQ(r->body(), pattern(size));
  EXPECT_EQ(r->mode(), 0600u);
  EXPECT_EQ(r->location().parent_path(), tmp_);
  EXPECT_EQ(r->progress_sum(), static_cast<std::int64_t>(size));
  EXPECT_EQ(r->last_total(), static_cast<std::int64_t>(size));
  EXPECT_EQ(r->expected(), (std::set<std::int64_t>{static_cast<std::int64_t>(size)}));
  ASSERT_TRUE(r->response());
  EXPECT_EQ(r->response()->status_code, 200);
  EXPECT_EQ(r->response()->expected_content_length, static_cast<std::int64_t>(size));
  EXPECT_EQ(r->events().back(), "complete");
  EXPECT_EQ(r->events()[r->events().size() - 2], "finish");
  EXPECT_TRUE(temp_dir_empty()) << "the body file is deleted after the hand-over";
  const auto threads = r->threads();
  EXPECT_EQ(threads.size(), 1u) << "every report on the one delegate queue";
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(UrlSession, StatusCodesAreAnswersNotErrors) {
  Session session = Session::make(config());
  for (int status : {201, 204, 304, 404, 500}) {
    SCOPED_TRACE(status);
    auto r = run(session, get(https("/status/" + std::to_string(status))));
    EXPECT_EQ(r->error(), "");
    ASSERT_TRUE(r->response());
    EXPECT_EQ(r->response()->status_code, status);
    const bool has_body = status != 204 && status != 304;
    EXPECT_EQ(r->body(), has_body ? "status " + std::to_string(status) : "");
  }
}

TEST_F(UrlSession, UnknownLengthAndDataTasks) {
  Session session = Session::make(config());
  auto r = run(session, get(http("/chunked")));
  EXPECT_EQ(r->error(), "");
  EXPECT_EQ(r->body(), pattern(1000) + pattern(1000) + pattern(1000));
  EXPECT_EQ(r->expected(), (std::set<std::int64_t>{-1}));
  EXPECT_EQ(r->last_total(), 3000);
  EXPECT_EQ(r->response()->expected_content_length, -1);

  auto d = run(session, get(https("/bytes/5000")), TaskKind::data);
  EXPECT_EQ(d->error(), "");
  EXPECT_EQ(d->data(), pattern(5000));
  EXPECT_EQ(d->body(), "") << "no file for data tasks";
}

TEST_F(UrlSession, RedirectsGoToTheDelegate) {
  Session session = Session::make(config());
  Request with_header = get(https("/to-header"));
  ASSERT_TRUE(with_header.set_value("kept", "X-Test"));
  auto same = run(session, with_header);
  EXPECT_EQ(same->events().front(), "redirect 302 " + https("/header/X-Test"));
  EXPECT_EQ(same->body(), "kept") << "the proposed request carries the fields again";
  EXPECT_EQ(same->response()->status_code, 200);

  // Refused across origins: the redirecting response (and its body) is the answer.
  auto refusing = std::make_shared<Recorder>();
  refusing->on_redirect = [](const TaskRef&, const Response& response, Request next,
                             RedirectDecision decide) {
    const bool same_origin = response.url.host() == next.url().host() &&
                             response.url.port() == next.url().port() &&
                             response.url.scheme() == next.url().scheme();
    decide(same_origin ? std::optional<Request>(std::move(next)) : std::nullopt);
  };
  auto cross = run(session, get(https("/to-other")), TaskKind::download, refusing);
  EXPECT_EQ(cross->error(), "");
  EXPECT_EQ(cross->response()->status_code, 307);
  EXPECT_EQ(cross->body(), "moved away");
  EXPECT_EQ(cross->progress_sum(), 0) << "no progress for a redirecting response";

  // Followed across origins when the delegate agrees, answering later from another thread.
  auto later = std::make_shared<Recorder>();
  later->on_redirect = [](const TaskRef&, const Response&, Request next, RedirectDecision decide) {
    std::thread([next = std::move(next), decide = std::move(decide)]() mutable {
      decide(std::move(next));
    }).detach();
  };
  auto followed = run(session, get(https("/to-other")), TaskKind::download, later);
  EXPECT_EQ(followed->body(), pattern(5));
  EXPECT_EQ(followed->response()->url.absolute_string(),
            "http://127.0.0.1:" + std::to_string(http_port_) + "/bytes/5");

  // A decision dropped unanswered refuses.
  auto silent = std::make_shared<Recorder>();
  silent->on_redirect = [](const TaskRef&, const Response&, Request, RedirectDecision) {};
  auto dropped = run(session, get(https("/to-header")), TaskKind::download, silent);
  EXPECT_EQ(dropped->response()->status_code, 302);

  // Credentials stay with their origin unless the delegate puts them back.
  Request authorized = get(https("/to-auth"));
  ASSERT_TRUE(authorized.set_value("Bearer x", "Authorization"));
  EXPECT_EQ(run(session, authorized)->body(), "Bearer x");
  authorized.set_url(*Url::parse(https("/to-other-auth")));
  EXPECT_EQ(run(session, authorized)->body(), "");

  auto chain = run(session, get(https("/chain/15")));
  EXPECT_EQ(chain->error(), "") << "16 redirects are followed";
  EXPECT_EQ(chain->body(), "a");
  auto too_long = run(session, get(https("/chain/16")));
  EXPECT_EQ(too_long->error(), errors::kTooManyRedirects);
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(UrlSession, CookiesStayInTheirSessionAndObeyTheSwitch) {
  Session session = Session::make(config());
  Request no_cookies = get(https("/set-cookie"));
  no_cookies.set_should_handle_cookies(false);
  run(session, no_cookies);
  EXPECT_EQ(run(session, get(https("/header/Cookie")))->body(), "") << "not stored when off";

  run(session, get(https("/set-cookie")));
  EXPECT_EQ(run(session, get(https("/header/Cookie")))->body(), "session=abc");
  Request off = get(https("/header/Cookie"));
  off.set_should_handle_cookies(false);
  EXPECT_EQ(run(session, off)->body(), "") << "not sent when off";

  // Cookies of a redirecting response are kept even when the redirect is refused.
  auto refusing = std::make_shared<Recorder>();
  refusing->on_redirect = [](const TaskRef&, const Response&, Request, RedirectDecision decide) {
    decide(std::nullopt);
  };
  EXPECT_EQ(run(session, get(https("/login")), TaskKind::data, refusing)->response()->status_code,
            302);
  EXPECT_EQ(run(session, get(https("/header/Cookie")))->body(), "session=abc; login=1");

  Session other = Session::make(config());
  EXPECT_EQ(run(other, get(https("/header/Cookie")))->body(), "") << "each session its own store";
}

TEST_F(UrlSession, CertificatesAreVerified) {
  Configuration system_only = config();
  system_only.extra_ca_file.reset();
  Session plain = Session::make(system_only);
  EXPECT_EQ(run(plain, get(https("/bytes/1")))->error(), errors::kTlsFailed);

  Configuration unreadable = config();
  unreadable.extra_ca_file = tmp_ / "missing.pem";
  Session broken = Session::make(unreadable);
  EXPECT_EQ(run(broken, get(https("/bytes/1")))->error(), errors::kTlsFailed);

  Session trusted = Session::make(config());
  EXPECT_EQ(
      run(trusted, get("https://localhost:" + std::to_string(https_port_) + "/bytes/1"))->error(),
      "");
  EXPECT_EQ(
      run(trusted, get("https://127.0.0.1:" + std::to_string(wrong_port_) + "/bytes/1"))->error(),
      errors::kTlsFailed)
      << "a certificate for another name";

  ::setenv(kExtraCaFileVariable, pki_->ca_cert.c_str(), 1);
  EXPECT_EQ(Configuration::ephemeral().extra_ca_file, pki_->ca_cert);
  ::unsetenv(kExtraCaFileVariable);
  EXPECT_FALSE(Configuration::ephemeral().extra_ca_file);
}

TEST_F(UrlSession, TransportFailures) {
  Session session = Session::make(config());
  // A port that was just free: bound, then closed without listening.
  int closed_port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  EXPECT_EQ(run(session, get("http://127.0.0.1:" + std::to_string(closed_port) + "/"))->error(),
            errors::kCannotConnect);
  EXPECT_EQ(run(session, get("ftp://127.0.0.1/x"))->error(), errors::kUnsupportedUrl);
  Request quiet = get(https("/stall"));
  quiet.set_timeout(1s);  // the stalled body goes quiet after its first chunk
  EXPECT_EQ(run(session, quiet)->error(), errors::kTimedOut);
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(UrlSession, CancelWhileTransferring) {
  Session session = Session::make(config());
  auto r = std::make_shared<Recorder>();
  r->on_progress = [](const TaskRef& task) {
    task->cancel();  // from inside a delegate method: completion must come afterwards
    task->cancel();
  };
  auto task = session.download_task(get(https("/stall")));
  ASSERT_TRUE(task);
  (*task)->set_delegate(r);
  (*task)->resume();
  ASSERT_TRUE(r->wait_completions(1));
  EXPECT_EQ(r->error(), errors::kCancelled);
  const auto events = r->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2], "progress done");
  EXPECT_EQ(events.back(), "complete");
  EXPECT_EQ(r->body(), "") << "no hand-over of a cancelled body";
  EXPECT_EQ((*task)->state(), TaskState::completed);
  EXPECT_TRUE(temp_dir_empty());
  (*task)->cancel();  // after completion: nothing more
  (*task)->resume();

  // A suspended task cancelled completes too.
  auto idle = std::make_shared<Recorder>();
  auto suspended = session.data_task(get(https("/bytes/1")));
  ASSERT_TRUE(suspended);
  (*suspended)->set_delegate(idle);
  (*suspended)->cancel();
  ASSERT_TRUE(idle->wait_completions(1));
  EXPECT_EQ(idle->error(), errors::kCancelled);
  EXPECT_EQ(r->completions(), 1);
}

TEST_F(UrlSession, InvalidateAndCancel) {
  auto session_delegate = std::make_shared<Recorder>();
  Session session = Session::make(config(), session_delegate);
  // Both stalled tasks report to the session's delegate.
  for (int i = 0; i < 2; ++i) {
    auto task = session.download_task(get(https("/stall")));
    ASSERT_TRUE(task);
    (*task)->resume();
  }
  auto unstarted = session.download_task(get(https("/bytes/1")));
  ASSERT_TRUE(unstarted);
  session.invalidate_and_cancel();
  EXPECT_EQ(session.download_task(get(https("/bytes/1"))).error().code,
            errors::kSessionInvalidated);
  ASSERT_TRUE(session_delegate->wait_invalid());
  EXPECT_EQ(session_delegate->completions(), 3);
  EXPECT_EQ(session_delegate->error(), errors::kCancelled);
  EXPECT_EQ(session_delegate->events().back(), "invalid") << "after the last completion";
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(UrlSession, FinishTasksAndInvalidate) {
  auto session_delegate = std::make_shared<Recorder>();
  auto task_delegate = std::make_shared<Recorder>();
  {
    Session session = Session::make(config(), session_delegate);
    auto task = session.download_task(get(https("/bytes/2000")));
    ASSERT_TRUE(task);
    (*task)->set_delegate(task_delegate);
    (*task)->resume();
    session.finish_tasks_and_invalidate();
    EXPECT_FALSE(session.data_task(get(https("/bytes/1"))));
  }  // the running task keeps the machinery alive
  ASSERT_TRUE(session_delegate->wait_invalid());
  ASSERT_TRUE(task_delegate->wait_completions(1));
  EXPECT_EQ(task_delegate->error(), "");
  EXPECT_EQ(task_delegate->body(), pattern(2000));
  EXPECT_EQ(session_delegate->completions(), 0) << "the task's own delegate took its reports";

  // Dropping the last handle without invalidating ends the session once its tasks are done.
  auto dropped = std::make_shared<Recorder>();
  { Session gone = Session::make(config(), dropped); }
  EXPECT_TRUE(dropped->wait_invalid());
}

}  // namespace
}  // namespace mac::url
