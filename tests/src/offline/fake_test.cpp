// OfflineNative in a headless run: the class's checks, then the offline fake's hooks and its
// scripted actions. Runs in its own executable because the fake switch is never cleared.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"

namespace quillmere::offline {
namespace {

using framework::CallError;
using framework::Value;
using framework::testing::Harness;
using Json = base::Json;

constexpr const char* kFake = "quillmere-native/offline";

class OfflineFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.install(kFake));
    events = h.recording_function();
    ASSERT_TRUE(h.call("OfflineNative", "onEvent", {Value(events)}));
  }

  base::Result<Json> act(const std::string& method, std::vector<Json> args = {}) {
    return h.call_fake(kFake, method, std::move(args));
  }
  void start(const std::string& id, const std::string& dest) {
    const Json req = {{"downloadId", id},
                      {"url", "https://files.example.com/" + id},
                      {"destPath", dest},
                      {"maxBytes", 100}};
    auto r = h.call("OfflineNative", "startDownload", {Value::from_json(req)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->is_undefined());
  }
  Json stats(const std::string& root) {
    auto r = h.call("OfflineNative", "storageStats", {Value(root)});
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->to_json() : Json();
  }
  // Waits for `count` events in all and returns every event so far.
  std::vector<Json> received(std::size_t count) {
    EXPECT_TRUE(events->wait_for(count));
    return events->json_values();
  }

  Harness h{{quillmere::native_module_entry()}};
  std::shared_ptr<framework::testing::RecordingFunction> events;
};

TEST_F(OfflineFake, DownloadsBecomeFilesUnderHeadless) {
  h.set_data_dir(std::nullopt);  // the fake's base needs no data directory
  start("d1", "${dataDir}/offline/first.pdf");
  start("d1", "${dataDir}/offline/docs/second.pdf");  // replaces the first destination
  EXPECT_EQ(act("pending"), Json::array({"d1"}));

  ASSERT_TRUE(act("completed"));
  EXPECT_EQ(received(1)[0], (Json{{"downloadId", "d1"},
                                  {"event", "completed"},
                                  {"sha256", std::string(64, 'a')},
                                  {"sizeBytes", 1024}}));
  EXPECT_EQ(act("pending"), Json::array());
  EXPECT_EQ(act("count"), 1);
  EXPECT_EQ(stats("${dataDir}/offline/docs"), (Json{{"fileCount", 1}, {"totalBytes", 1024}}));
  EXPECT_EQ(stats("/headless/offline/first.pdf"), (Json{{"fileCount", 0}, {"totalBytes", 0}}));

  auto open = [&](const std::string& p, const std::string& title) {
    return h.call("OfflineNative", "openDocument", {Value(p), Value(title)});
  };
  EXPECT_EQ(open("${dataDir}/offline/docs/second.pdf", "Second"), Value(true));
  EXPECT_EQ(open("${dataDir}/offline/first.pdf", "First"), Value(false));
  EXPECT_EQ(act("opened"), Json::array({"Second"}));
  ASSERT_TRUE(act("failViewer"));
  EXPECT_EQ(open("${dataDir}/offline/docs/second.pdf", "Again").error(),
            (CallError{CallError::Kind::error, "viewer_unavailable"}));
}

TEST_F(OfflineFake, ClassChecksStillApply) {
  const Json bad = {{"downloadId", "d"},
                    {"url", "ftp://a/b"},
                    {"destPath", "${dataDir}/offline/a"},
                    {"maxBytes", 1}};
  EXPECT_EQ(h.call("OfflineNative", "startDownload", {Value::from_json(bad)}).error().message,
            "invalid_url");
  EXPECT_EQ(h.call("OfflineNative", "deletePath", {Value("${dataDir}/offline2")}).error().message,
            "invalid_path");
  EXPECT_EQ(h.call("OfflineNative", "openDocument", {Value("${dataDir}/offline"), Value("t")})
                .error()
                .message,
            "invalid_path");
  EXPECT_EQ(act("pending"), Json::array());
}

TEST_F(OfflineFake, ScriptedEvents) {
  start("d1", "${dataDir}/offline/a.pdf");
  ASSERT_TRUE(act("progress", {"d1", 10}));
  ASSERT_TRUE(act("progress", {"d1", Json(std::uint64_t{1} << 63)}));  // 2 x bytes wraps to 0
  ASSERT_TRUE(act("failed", {"never-started"}));
  ASSERT_TRUE(act("completed", {"d1", 5, 7}));
  const auto got = received(4);
  EXPECT_EQ(
      got[0],
      (Json{{"downloadId", "d1"}, {"event", "progress"}, {"loadedBytes", 10}, {"totalBytes", 20}}));
  EXPECT_EQ(got[1]["totalBytes"], 0);
  EXPECT_EQ(
      got[2],
      (Json{{"code", "download_failed"}, {"downloadId", "never-started"}, {"event", "failed"}}));
  EXPECT_EQ(got[3],
            (Json{{"downloadId", "d1"}, {"event", "completed"}, {"sha256", 7}, {"sizeBytes", 5}}));

  for (const char* method : {"completed", "holdCompleted"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(act(method).error().code, "no download") << "nothing pending";
    EXPECT_EQ(act(method, {"d1"}).error().code, "no download") << "not pending any more";
  }
  EXPECT_EQ(act("progress").error().code, "no download");
  EXPECT_EQ(act("deliverCompleted").error().code, "no delayed completion");
  EXPECT_EQ(act("nonsense").error().code, "unknown fake action");
  EXPECT_EQ(act("count"), 1) << "failed actions change nothing";
}

TEST_F(OfflineFake, HeldCompletionCountsAtOnceAndArrivesLater) {
  start("d1", "${dataDir}/offline/a.pdf");
  ASSERT_TRUE(act("holdCompleted", {"d1", 3}));
  EXPECT_EQ(stats("${dataDir}/offline"), (Json{{"fileCount", 1}, {"totalBytes", 3}}));
  ASSERT_TRUE(act("deliverCompleted"));
  const auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event"], "completed");
  EXPECT_EQ(got[0]["sizeBytes"], 3);
  EXPECT_EQ(act("deliverCompleted").error().code, "no delayed completion");
}

TEST_F(OfflineFake, CancelDeleteLoseAndReset) {
  start("d1", "${dataDir}/offline/a/x.pdf");
  start("d2", "${dataDir}/offline/ab.pdf");
  start("d3", "${dataDir}/offline/c.pdf");
  ASSERT_TRUE(act("completed", {"d1", 1}));
  ASSERT_TRUE(act("completed", {"d2", 2}));

  EXPECT_EQ(h.call("OfflineNative", "cancelDownload", {Value("nope")}), Value(false));
  EXPECT_EQ(h.call("OfflineNative", "cancelDownload", {Value("d3")}), Value(true));
  EXPECT_EQ(received(3)[2], (Json{{"downloadId", "d3"}, {"event", "cancelled"}}));

  EXPECT_EQ(h.call("OfflineNative", "deletePath", {Value("${dataDir}/offline/a")}), Value(true));
  EXPECT_EQ(act("count"), 1) << "ab.pdf is not below a";
  EXPECT_EQ(h.call("OfflineNative", "deletePath", {Value("${dataDir}/offline/a")}), Value(false));
  EXPECT_EQ(h.call("OfflineNative", "deletePath", {Value("${dataDir}/offline")}), Value(true));
  EXPECT_EQ(act("count"), 0);

  start("d4", "${dataDir}/offline/d.pdf");
  ASSERT_TRUE(act("completed", {"d4"}));
  start("d5", "${dataDir}/offline/e.pdf");
  ASSERT_TRUE(act("loseFiles"));
  EXPECT_EQ(stats("${dataDir}/offline"), (Json{{"fileCount", 0}, {"totalBytes", 0}}));
  EXPECT_EQ(act("pending"), Json::array({"d5"}));

  ASSERT_TRUE(h.call("OfflineNative", "resetAttachmentSession", {}));
  ASSERT_TRUE(h.call("OfflineNative", "resetAttachmentSession", {}));
  EXPECT_EQ(act("resets"), 2);

  ASSERT_TRUE(h.install(kFake));
  EXPECT_EQ(act("resets"), 0);
  EXPECT_EQ(act("pending"), Json::array());
}

}  // namespace
}  // namespace quillmere::offline
