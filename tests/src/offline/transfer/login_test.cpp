// Attachment downloads through the cookie login, against a loopback server that plays the
// service: "/auth/webview-enter" checks the credential, sets a session cookie and redirects to
// the attachment; attachments need the cookie and answer 401 on demand.
#include <condition_variable>
#include <mutex>
#include <set>

#include "tests/src/offline/transfer/fixture.hpp"

namespace quillmere::offline::testing {
namespace {

const std::string kBody = pattern(40000);

class Service {
 public:
  Service() {
    auto& r = server_.routes();
    r.Get("/auth/webview-enter", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      ++logins_;
      login_credentials_.push_back(req.get_header_value("Authorization"));
      changed_.wait(lock, [this] { return !gated_; });
      const std::string auth = req.get_header_value("Authorization");
      if (auth != "Bearer good" && auth != "Bearer other") {
        res.set_content("who are you", "text/html");
        return;
      }
      const std::string cookie = "c" + std::to_string(logins_);
      valid_.insert(cookie);
      res.set_header("Set-Cookie", "s=" + cookie + "; Path=/; HttpOnly");
      res.set_redirect(req.get_param_value("next"));
    });
    r.Get(R"(/api/open/v1/attachments/(\w+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            download_credentials_.push_back(req.get_header_value("Authorization"));
            requested_.insert(req.matches[1]);
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
            if (reject_next_ > 0) {
              --reject_next_;
              res.status = 401;
              return;
            }
            const std::string cookie = req.get_header_value("Cookie");
            if (!cookie.starts_with("s=") || !valid_.count(cookie.substr(2))) {
              res.set_redirect("/auth/login");
              return;
            }
            res.set_content(kBody, "application/pdf");
          });
    server_.start();
  }

  std::string attachment(const std::string& name) const {
    return server_.base() + "/api/open/v1/attachments/" + name;
  }
  std::string login(const std::string& name) const {
    return server_.base() + "/auth/webview-enter?next=/api/open/v1/attachments/" + name;
  }
  std::string base() const { return server_.base(); }

  void gate(bool on) {
    std::lock_guard lock(mutex_);
    gated_ = on;
    changed_.notify_all();
  }
  // Logins that reached the handler, including ones held at the gate.
  bool wait_logins(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (logins_ >= n) {
          return true;
        }
      }
      std::this_thread::yield();
    }
    return false;
  }
  // The service forgets its sessions: attachments redirect to "/auth/login" until a new login.
  void forget_sessions() {
    std::lock_guard lock(mutex_);
    valid_.clear();
  }
  void reject_next(int n) {
    std::lock_guard lock(mutex_);
    reject_next_ = n;
  }
  int logins() {
    std::lock_guard lock(mutex_);
    return logins_;
  }
  std::vector<std::string> login_credentials() {
    std::lock_guard lock(mutex_);
    return login_credentials_;
  }
  bool requested(const std::string& name) {
    std::lock_guard lock(mutex_);
    return requested_.count(name) > 0;
  }
  // Attachment answers wait while held.
  void hold_attachments(bool on) {
    std::lock_guard lock(mutex_);
    holding_ = on;
    changed_.notify_all();
  }
  bool wait_requested(const std::string& name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return requested_.count(name) > 0; });
  }
  std::vector<std::string> download_credentials() {
    std::lock_guard lock(mutex_);
    return download_credentials_;
  }
  ~Service() {
    gate(false);
    hold_attachments(false);
  }

 private:
  HttpServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int logins_ = 0;                                 // guarded by mutex_
  bool gated_ = false;                             // guarded by mutex_
  bool holding_ = false;                           // guarded by mutex_
  int reject_next_ = 0;                            // guarded by mutex_
  std::set<std::string> valid_;                    // guarded by mutex_
  std::vector<std::string> login_credentials_;     // guarded by mutex_
  std::vector<std::string> download_credentials_;  // guarded by mutex_
  std::set<std::string> requested_;                // guarded by mutex_; attachment names
};

class Login : public DownloadTest {
 protected:
  base::Json login_request(const std::string& id, const std::string& name,
                           const std::string& credential = "Bearer good") {
    return request(id, service.attachment(name), id + ".pdf",
                   {{"loginUrl", service.login(name)},
                    {"headersJson", base::Json{{"Authorization", credential}}.dump()}});
  }
  Service service;
};

TEST_F(Login, TwoDownloadsShareOneLogin) {
  service.gate(true);
  ASSERT_EQ(start(login_request("a", "one")), "");
  ASSERT_EQ(start(login_request("b", "two")), "");
  ASSERT_EQ(start(login_request("c", "three")), "");
  ASSERT_TRUE(service.wait_logins(1));
  // A waiting download cancelled before the login lands is not started by it.
  EXPECT_TRUE(cancel("c"));
  expect_single_end("c", "cancelled");
  service.gate(false);
  expect_single_end("a", "completed");
  expect_single_end("b", "completed");
  EXPECT_FALSE(service.requested("three"));
  EXPECT_EQ(read("a.pdf"), kBody);
  EXPECT_EQ(read("b.pdf"), kBody);
  EXPECT_EQ(service.logins(), 1);
  EXPECT_EQ(service.login_credentials(), std::vector<std::string>{"Bearer good"});
  // The credential goes to the login page only; the downloads ride on the cookie.
  for (const auto& c : service.download_credentials()) {
    EXPECT_EQ(c, "");
  }
  EXPECT_TRUE(parts_gone());
}

TEST_F(Login, UnauthorizedAnswerGetsOneFreshLoginAndOneRetry) {
  service.reject_next(1);
  ASSERT_EQ(start(login_request("a", "one")), "");
  expect_single_end("a", "completed");
  EXPECT_EQ(service.logins(), 2);

  // A second refusal after the retry ends the download.
  service.reject_next(2);
  ASSERT_EQ(start(login_request("b", "two")), "");
  expect_single_end("b", "failed", "attachment_unauthorized");
  EXPECT_EQ(service.logins(), 3);

  // A redirect to the login page is the login wall too: it is not followed, and a fresh
  // login and one repeat bring the file.
  service.forget_sessions();
  ASSERT_EQ(start(login_request("c", "three")), "");
  expect_single_end("c", "completed");
  EXPECT_EQ(service.logins(), 4);
  EXPECT_EQ(read("c.pdf"), kBody);
  EXPECT_TRUE(parts_gone());
}

TEST_F(Login, CredentialChangeFailsTheWaitingDownloads) {
  // One download runs in the logged-in state when another credential arrives.
  service.hold_attachments(true);
  ASSERT_EQ(start(login_request("r", "running")), "");
  ASSERT_TRUE(service.wait_requested("running"));
  ASSERT_EQ(start(login_request("s", "second", "Bearer other")), "");
  expect_single_end("r", "failed", "download_failed");
  service.hold_attachments(false);
  expect_single_end("s", "completed");

  // Downloads waiting for a login fail when yet another credential replaces the state.
  service.gate(true);
  ASSERT_EQ(start(login_request("a", "one")), "");
  ASSERT_EQ(start(login_request("b", "two")), "");
  ASSERT_TRUE(service.wait_logins(3));
  ASSERT_EQ(start(login_request("c", "three", "Bearer other")), "");
  expect_single_end("a", "failed", "attachment_unauthorized");
  expect_single_end("b", "failed", "attachment_unauthorized");
  service.gate(false);
  expect_single_end("c", "completed");
  EXPECT_TRUE(parts_gone());
}

TEST_F(Login, CancelAndResetWhileWaiting) {
  service.gate(true);
  ASSERT_EQ(start(login_request("a", "one")), "");
  ASSERT_EQ(start(login_request("b", "two")), "");
  ASSERT_TRUE(service.wait_logins(1));
  EXPECT_TRUE(cancel("a"));
  expect_single_end("a", "cancelled");
  ASSERT_TRUE(h.call("OfflineNative", "resetAttachmentSession", {}));
  expect_single_end("b", "failed", "attachment_unauthorized");
  service.gate(false);
  // A reset without a login state does nothing; a new download logs in afresh.
  ASSERT_TRUE(h.call("OfflineNative", "resetAttachmentSession", {}));
  ASSERT_EQ(start(login_request("c", "three")), "");
  expect_single_end("c", "completed");
  EXPECT_EQ(service.logins(), 2);
  EXPECT_EQ(events_->ends_after_settling("a").size(), 1u);
  EXPECT_EQ(events_->ends_after_settling("b").size(), 1u);
}

TEST_F(Login, IneligibleDownloadsAndFailedLogins) {
  const std::string b = service.base();
  const std::string good_login = b + "/auth/webview-enter";
  const std::string att = b + "/api/open/v1/attachments/x";
  struct Case {
    const char* name;
    std::string url;
    std::string login;
    std::string headers;
  };
  const std::vector<Case> cases = {
      {"lower-case header", att, good_login, R"({"authorization":"Bearer good"})"},
      {"no header", att, good_login, "{}"},
      {"attachment query", att + "?v=1", good_login, R"({"Authorization":"Bearer good"})"},
      {"login on other host", att,
       "http://localhost:" + b.substr(b.rfind(':') + 1) + "/auth/webview-enter",
       R"({"Authorization":"Bearer good"})"},
      {"other login path", att, b + "/auth/enter", R"({"Authorization":"Bearer good"})"},
      {"outside attachments", b + "/api/open/v1/other/x", good_login,
       R"({"Authorization":"Bearer good"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        start(request("d", c.url, "d.pdf", {{"loginUrl", c.login}, {"headersJson", c.headers}})),
        "attachment_unauthorized");
    EXPECT_FALSE(cancel("d"));  // no entry was left
  }
  EXPECT_EQ(service.logins(), 0);

  // A login page that answers 200 has not logged in.
  ASSERT_EQ(start(login_request("w", "x", "Bearer wrong")), "");
  expect_single_end("w", "failed", "attachment_unauthorized");
  // A login that redirects elsewhere neither.
  ASSERT_EQ(start(request("v", service.attachment("y"), "v.pdf",
                          {{"loginUrl", b + "/auth/webview-enter?next=/elsewhere"},
                           {"headersJson", R"({"Authorization":"Bearer good"})"}})),
            "");
  expect_single_end("v", "failed", "attachment_unauthorized");
  EXPECT_TRUE(parts_gone());
}

}  // namespace
}  // namespace quillmere::offline::testing
