// The install job against a real HTTPS server on loopback serving a signed feed and an archive
// written by Python's tarfile.
#include "src/local_privacy/runtime/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "platform/framework/testing/harness.hpp"
#include "platform/mac/url_session/session.hpp"
#include "src/events.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/download.hpp"
#include "src/local_privacy/runtime/selection.hpp"
#include "src/on_event.hpp"
#include "tests/src/local_privacy/runtime/feed_server.hpp"
#include "tests/src/local_privacy/runtime/fixture.hpp"

namespace quillmere::local_privacy::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Component;
using testing::TempDir;

using testing::FeedServer;

// Holds a response until released (or 20 s pass), so a test can act mid-download.
class Gate {
 public:
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

framework::UiSet event_set() {
  framework::UiSet set("lpr-test");
  set.add_class({"RuntimeEvents", {on_event_function("RuntimeEvents", local_privacy::EVENTS)}});
  return set;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &FeedServer::get();
    listener_ = harness_.recording_function();
    ASSERT_TRUE(harness_.call("RuntimeEvents", "onEvent", {framework::Value(listener_)}));
    set_helper_running_check([this] { return helper_running_.load(); });
  }
  void TearDown() override {
    set_helper_running_check(nullptr);
    EXPECT_TRUE(mac::url::wait_until_all_sessions_ended(20s));
  }

  Component publish(const std::string& version) {
    Component c = Component::make(version);
    c.pack(scratch_.path());
    server_->publish(c);
    return c;
  }

  // The progress events so far, after the one with `state` arrived (or 20 s).
  std::vector<base::Json> events_until(const std::string& state) {
    for (std::size_t n = 1;; ++n) {
      if (!listener_->wait_for(n, 20s)) {
        ADD_FAILURE() << "no '" << state << "' event";
        return listener_->json_values();
      }
      auto all = listener_->json_values();
      if (all.back()["state"] == state) {
        return all;
      }
    }
  }
  static std::vector<std::string> states(const std::vector<base::Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (out.empty() || out.back() != e["state"]) {
        out.push_back(e["state"]);
      }
    }
    return out;
  }
  fs::path root() const { return runtime_root(data_.path()); }
  bool staging_empty() const { return fs::is_empty(root() / "staging"); }

  FeedServer* server_ = nullptr;
  framework::testing::Harness harness_{{event_set()}};
  std::shared_ptr<framework::testing::RecordingFunction> listener_;
  std::atomic<bool> helper_running_{false};
  TempDir data_;
  TempDir scratch_;
};

TEST_F(InstallTest, InstallsThenFindsItInPlace) {
  Component c = publish("1.0.0");
  EXPECT_EQ(runtime::status(data_.path())["state"], "not_installed");
  auto result = install(data_.path());
  ASSERT_TRUE(result) << result.error().code << " " << result.error().detail;
  EXPECT_EQ((*result)["state"], "ready");
  EXPECT_EQ((*result)["installedVersion"], "1.0.0");
  EXPECT_EQ((*result)["percent"], 100);

  auto events = events_until("ready");
  EXPECT_EQ(states(events),
            (std::vector<std::string>{"checking", "downloading", "verifying", "ready"}));
  EXPECT_EQ(events.front(), (base::Json{{"kind", "componentProgress"},
                                        {"state", "checking"},
                                        {"received", 0},
                                        {"total", nullptr},
                                        {"percent", nullptr},
                                        {"version", nullptr},
                                        {"error", nullptr}}));
  EXPECT_EQ(events.back()["received"], c.archive.size());

  // The state file is compact, sorted, 0600, and re-verifies with the installed tree.
  struct stat st {};
  ASSERT_EQ(::lstat((root() / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto state = testing::read_file(root() / "state.json");
  EXPECT_EQ(state.find(' '), std::string::npos);
  EXPECT_EQ(state.rfind("{\"manifest_sha256\":", 0), 0u);
  EXPECT_EQ(testing::read_file(root() / "versions/1.0.0/bin/local-privacy"),
            c.files["bin/local-privacy"]);
  auto helper = checked(data_.path());
  ASSERT_TRUE(helper) << helper.error().detail;
  EXPECT_EQ(*helper, root() / "versions/1.0.0/bin/local-privacy");
  EXPECT_TRUE(staging_empty());

  // Again: the same version is in place, so nothing is downloaded.
  const int downloads = server_->hits("/app-updates/" + c.file_name);
  ASSERT_TRUE(install(data_.path()));
  EXPECT_EQ(server_->hits("/app-updates/" + c.file_name), downloads);
  auto again = events_until("ready");
  std::vector<base::Json> second(again.begin() + static_cast<long>(events.size()), again.end());
  EXPECT_EQ(states(second), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(second.back()["percent"], 100);
}

TEST_F(InstallTest, UpdatesAndKeepsOldVersionsOnlyWhileAHelperRuns) {
  publish("1.0.0");
  ASSERT_TRUE(install(data_.path()));
  publish("1.1.0");
  helper_running_ = true;
  ASSERT_TRUE(install(data_.path()));
  EXPECT_TRUE(fs::exists(root() / "versions/1.0.0"));  // a helper may still use it
  helper_running_ = false;
  publish("1.2.0");
  ASSERT_TRUE(install(data_.path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "versions"), fs::directory_iterator()),
            1);
  EXPECT_EQ(installed(data_.path()), "1.2.0");
}

TEST_F(InstallTest, ChangedFileIsReinstalledUnlessItsHelperRuns) {
  publish("1.0.0");
  ASSERT_TRUE(install(data_.path()));
  const fs::path readme = root() / "versions/1.0.0/share/readme.txt";
  fs::permissions(readme, fs::perms::owner_write, fs::perm_options::add);
  testing::write_file(readme, "changed");
  EXPECT_FALSE(checked(data_.path()));

  helper_running_ = true;
  auto busy = install(data_.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "component_busy");
  EXPECT_EQ(testing::read_file(readme), "changed");  // left as it was
  EXPECT_TRUE(staging_empty());

  helper_running_ = false;
  ASSERT_TRUE(install(data_.path()));
  EXPECT_EQ(testing::read_file(readme), "plain data\n");
  EXPECT_TRUE(checked(data_.path()));
}

TEST_F(InstallTest, CancelDuringAStalledDownload) {
  publish("1.0.0");
  ASSERT_TRUE(install(data_.path()));
  Component c = publish("2.0.0");
  auto gate = std::make_shared<Gate>();
  server_->route("/app-updates/" + c.file_name, [c, gate](const httplib::Request&,
                                                          httplib::Response& res) {
    res.set_content_provider(c.archive.size(), "application/octet-stream",
                             [c, gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(c.archive.data(), 100);
                                 return true;
                               }
                               gate->wait();
                               return false;
                             });
  });
  std::optional<base::Result<base::Json>> outcome;
  std::thread worker([&] { outcome = install(data_.path()); });
  events_until("downloading");
  // Wait for the first block to arrive before cancelling.
  for (auto e = listener_->json_values(); e.back()["received"] == 0; e = listener_->json_values()) {
    listener_->wait_for(e.size() + 1, 20s);
  }
  cancel();
  auto events = events_until("not_installed");
  worker.join();
  gate->release();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().code, "cancelled");
  EXPECT_EQ(events.back()["error"], "cancelled");
  EXPECT_TRUE(staging_empty());

  auto s = runtime::status(data_.path());
  EXPECT_EQ(s["state"], "not_installed");
  EXPECT_EQ(s["error"], "cancelled");
  EXPECT_EQ(s["installedVersion"], "1.0.0");
  EXPECT_TRUE(checked(data_.path()));
  cancel();  // with no job: nothing happens
}

TEST_F(InstallTest, ConcurrentCallsShareOneJob) {
  Component c = publish("3.0.0");
  auto gate = std::make_shared<Gate>();
  server_->route("/app-updates/" + c.file_name,
                 [c, gate](const httplib::Request&, httplib::Response& res) {
                   gate->wait();
                   res.set_content(c.archive, "application/octet-stream");
                 });
  std::optional<base::Result<base::Json>> first, second;
  std::thread a([&] { first = install(data_.path()); });
  events_until("downloading");
  std::thread b([&] { second = install(data_.path()); });
  // The job cannot finish before the gate opens, so b joins it.
  JobRef job = current_job();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (job && job->waiters() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(job && job->waiters() == 1);
  gate->release();
  a.join();
  b.join();
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, **second);
  auto events = listener_->json_values();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const base::Json& e) { return e["state"] == "checking"; }),
            1);
}

TEST_F(InstallTest, FailuresArePublishedOnceAndLeaveNothing) {
  struct Case {
    const char* label;
    std::function<void(FeedServer&, const Component&)> spoil;
    const char* code;
  } cases[] = {
      {"bad signature",
       [](FeedServer& s, const Component&) {
         s.serve("/app-updates/local-privacy-latest.json.sig", testing::sign_feed("other"));
       },
       "component_invalid"},
      {"feed missing",
       [](FeedServer& s, const Component&) {
         s.serve("/app-updates/local-privacy-latest.json", "", 404);
       },
       "download_failed"},
      {"archive killed mid-body",
       [](FeedServer& s, const Component& c) {
         s.route("/app-updates/" + c.file_name, [c](const httplib::Request&,
                                                    httplib::Response& res) {
           res.set_content_provider(c.archive.size(), "application/octet-stream",
                                    [c](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset > 0) {
                                        return false;  // the connection drops
                                      }
                                      sink.write(c.archive.data(), c.archive.size() / 2);
                                      return true;
                                    });
         });
       },
       "download_failed"},
      {"archive one byte longer",
       [](FeedServer& s, const Component& c) {
         s.serve("/app-updates/" + c.file_name, c.archive + "x");
       },
       "size_mismatch"},
      {"archive one byte shorter",
       [](FeedServer& s, const Component& c) {
         s.serve("/app-updates/" + c.file_name, c.archive.substr(0, c.archive.size() - 1));
       },
       "component_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Component component = publish("4.0.0");
    c.spoil(*server_, component);
    const std::size_t before = listener_->json_values().size();
    auto r = install(data_.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    auto events = events_until("error");
    EXPECT_EQ(events.back()["error"], c.code);
    for (std::size_t i = before; i + 1 < events.size(); ++i) {
      EXPECT_NE(events[i]["state"], "error");  // published once
    }
    EXPECT_EQ(runtime::status(data_.path())["state"], "error");
    EXPECT_EQ(installed(data_.path()), std::nullopt);
    if (fs::exists(root() / "staging")) {
      EXPECT_TRUE(staging_empty());
    }
  }
}

TEST_F(InstallTest, UpdateCheck) {
  publish("5.0.0");
  auto before = check(data_.path());
  ASSERT_TRUE(before) << before.error().detail;
  EXPECT_EQ((*before)["installedVersion"], nullptr);
  EXPECT_EQ((*before)["updateAvailable"], true);
  ASSERT_TRUE(install(data_.path()));
  auto same = check(data_.path());
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["updateAvailable"], false);
  EXPECT_EQ((*same)["latestVersion"], "5.0.0");
  publish("4.9.9");  // older than the installed one: any difference counts
  EXPECT_EQ((*check(data_.path()))["updateAvailable"], true);
}

class FetchTest : public InstallTest {};

TEST_F(FetchTest, AddressesAndRedirects) {
  Job job;
  base::Bytes out;
  EXPECT_EQ(download::fetch("http://127.0.0.1/x", &out, 10, job, std::nullopt).error().code,
            "invalid_url");
  EXPECT_EQ(download::fetch("HTTPS://127.0.0.1/x", &out, 10, job, std::nullopt).error().code,
            "invalid_url");

  server_->serve("/body", "hello");
  server_->route("/to-https", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server_->url("/body"));
  });
  server_->route("/to-http", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:9/body");
  });
  // Without a version (feed and signature) no redirect is followed.
  EXPECT_EQ(download::fetch(server_->url("/to-https"), &out, 100, job, std::nullopt).error().code,
            "download_failed");
  out.clear();
  ASSERT_TRUE(download::fetch(server_->url("/to-https"), &out, 100, job, "1.0.0"));
  EXPECT_EQ(base::as_text(out), "hello");
  EXPECT_EQ(download::fetch(server_->url("/to-http"), &out, 100, job, "1.0.0").error().code,
            "download_failed");
}

TEST_F(FetchTest, SizeLimits) {
  Job job;
  server_->serve("/feed", std::string(kMaxFeedBytes, 'f'));
  base::Bytes out;
  ASSERT_TRUE(download::fetch(server_->url("/feed"), &out, kMaxFeedBytes, job, std::nullopt));
  EXPECT_EQ(out.size(), kMaxFeedBytes);
  out.clear();
  EXPECT_EQ(download::fetch(server_->url("/feed"), &out, kMaxFeedBytes - 1, job, std::nullopt)
                .error()
                .code,
            "size_mismatch");
  EXPECT_LT(out.size(), kMaxFeedBytes);
  // A large error page counts against the limit before its status fails it.
  server_->serve("/error", std::string(2000, 'e'), 500);
  EXPECT_EQ(download::fetch(server_->url("/error"), &out, 512, job, std::nullopt).error().code,
            "size_mismatch");
}

TEST_F(FetchTest, ExistingPartFileIsRefused) {
  Component c = publish("6.0.0");
  auto release = parse(base::as_bytes(c.feed_json().dump()),
                       testing::sign_feed(c.feed_json().dump()), testing::kTeam);
  ASSERT_TRUE(release);
  Job job;
  testing::write_file(scratch_.path() / download::kArchiveFileName, "old");
  EXPECT_EQ(download::archive(scratch_.path(), *release, job).error().code, "no_storage");
}

}  // namespace
}  // namespace quillmere::local_privacy::runtime
