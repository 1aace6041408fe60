#include "src/control/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/framework/context.hpp"
#include "platform/framework/testing/harness.hpp"
#include "src/control/files.hpp"
#include "src/control/policy_store.hpp"
#include "tests/src/control/temp_home.hpp"

namespace quillmere::control::policy {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;

ControlPolicy sample(std::uint64_t seq = 1, std::string actor = "cli") {
  return {1, "readonly_nav", seq, "2024-02-29T23:59:59Z", std::move(actor)};
}

TEST(ControlPolicyRecord, ValidatesEveryField) {
  struct Case {
    const char* name;
    ControlPolicy policy;
    bool valid;
  } cases[] = {
      {"sample", sample(), true},
      {"version 2", {2, "off", 0, "t", "a"}, false},
      {"unknown mode", {1, "on", 0, "t", "a"}, false},
      {"full_guarded", {1, "full_guarded", 0, "t", "a"}, true},
      {"largest safe seq", {1, "off", (1ull << 53) - 1, "t", "a"}, true},
      {"seq 2^53", {1, "off", 1ull << 53, "t", "a"}, false},
      {"updatedAt 64", {1, "off", 0, std::string(64, 'u'), "a"}, true},
      {"updatedAt 65", {1, "off", 0, std::string(65, 'u'), "a"}, false},
      {"updatedAt empty", {1, "off", 0, "", "a"}, false},
      {"actor 40 chars of 2 bytes",
       {1, "off", 0, "t",
        [] {
          std::string s;
          for (int i = 0; i < 40; ++i)
            s += "\xc3\xa9";
          return s;
        }()},
       true},
      {"actor 41", {1, "off", 0, "t", std::string(41, 'a')}, false},
      {"actor line feed", {1, "off", 0, "t", "a\nb"}, false},
      {"actor U+0085", {1, "off", 0, "t", "a\xc2\x85"}, false},
      {"actor empty", {1, "off", 0, "t", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy.valid(), c.valid) << c.name;
  }
  auto defaulted = try_from({"off", 3, "cli", std::nullopt});
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->updated_at.size(), 20u);
  EXPECT_EQ(try_from({"off", 3, "cli", std::string(65, 'x')}).error().code, "invalid_params");
}

TEST(ControlPolicyRecord, ReadsObjectAndArrayForms) {
  EXPECT_EQ(to_file_text(sample()), R"({"version":1,"mode":"readonly_nav","rotateSeq":1,)"
                                    R"("updatedAt":"2024-02-29T23:59:59Z","actor":"cli"})");
  EXPECT_EQ(*parse_file(to_file_text(sample())), sample());
  EXPECT_EQ(*parse_file(R"([1,"readonly_nav",1,"2024-02-29T23:59:59Z","cli"])"), sample());
  for (const char* bad : {
           R"({"version":1,"mode":"off","rotateSeq":1,"updatedAt":"t","actor":"a","x":1})",
           R"({"version":1,"mode":"off","rotateSeq":1,"updatedAt":"t"})",
           R"({"version":1,"version":1,"mode":"off","rotateSeq":1,"updatedAt":"t","actor":"a"})",
           R"({"version":1.0,"mode":"off","rotateSeq":1,"updatedAt":"t","actor":"a"})",
           R"({"version":1,"mode":"off","rotateSeq":-1,"updatedAt":"t","actor":"a"})",
           R"([1,"off",1,"t"])",
           R"({"version":1,"mode":7,"rotateSeq":1,"updatedAt":"t","actor":"a"})",
           "",
           "null",
       }) {
    EXPECT_FALSE(parse_file(bad)) << bad;
  }
}

TEST(ControlPolicyRecord, FixtureFiles) {
  struct Case {
    const char* file;
    bool reads;
  } cases[] = {{"object.json", true},
               {"array.json", true},
               {"extra_key.json", false},
               {"duplicate.json", false}};
  for (const Case& c : cases) {
    std::ifstream in(fs::path(QM_TEST_DATA_DIR) / "control_policy" / c.file, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(text.empty()) << c.file;
    auto read = parse_file(text);
    EXPECT_EQ(read.has_value(), c.reads) << c.file;
    if (read) {
      EXPECT_EQ(*read, sample());
    }
  }
}

class PolicyStore : public ::testing::Test {
 protected:
  fs::path state() const { return home_.path() / ".config/quillmere/ui-control"; }
  fs::path file() const { return state() / "policy.json"; }

  // Another process's atomic write.
  void replace_externally(const ControlPolicy& p) {
    const fs::path temp = state() / "incoming";
    write_raw(temp, to_file_text(p));
    fs::rename(temp, file());
  }

  static void write_raw(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }

  std::string read_logging(std::optional<ControlPolicy>& out) {
    ::testing::internal::CaptureStderr();
    out = read_policy();
    return ::testing::internal::GetCapturedStderr();
  }

  framework::FunctionRef listen_with(std::shared_ptr<framework::testing::RecordingFunction> f) {
    framework::FunctionRef stop;
    harness_.run_on_engine([&] {
      framework::CallHost host(framework::Context::create(), {});
      stop = listen(f, host);
    });
    return stop;
  }

  testing_support::TempHome home_;
  framework::testing::Harness harness_{{}};
};

TEST_F(PolicyStore, WriteThenReadAndKeepLargerSequence) {
  EXPECT_EQ(read_policy(), std::nullopt);
  auto written = write_policy(sample(7));
  ASSERT_TRUE(written);
  EXPECT_EQ(read_policy(), sample(7));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto lower = write_policy(sample(3, "app"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->rotate_seq, 7u);
  EXPECT_EQ(read_policy()->actor, "app");
}

TEST_F(PolicyStore, RejectsUnsafeFilesAndLogsEachRejectionOnce) {
  ASSERT_TRUE(write_policy(sample()));
  const std::string good = to_file_text(sample());
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* reason;
  } cases[] = {
      {"mode 0644", [&] { ::chmod(file().c_str(), 0644); }, "FileMode"},
      {"hard link", [&] { fs::create_hard_link(file(), state() / "second"); }, "HardLink"},
      {"extra key", [&] { write_raw(file(), good.substr(0, good.size() - 1) + R"(,"x":1})"); },
       "Json"},
      {"too large", [&] { write_raw(file(), good + std::string(16385 - good.size(), ' ')); },
       "TooLarge"},
      {"invalid policy",
       [&] {
         write_raw(file(), to_file_text({1, "on", 1, "t", "a"}));
       },
       "Schema"},
      {"symlink",
       [&] {
         write_raw(state() / "target", good);
         fs::remove(file());
         fs::create_symlink(state() / "target", file());
       },
       "Io(FilesystemLoop)"},
      {"group-writable directory", [&] { ::chmod(state().c_str(), 0770); }, "DirectoryMode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state() / "second");
    fs::remove(state() / "target");
    ::chmod(state().c_str(), 0700);
    fs::remove(file());
    write_raw(file(), good);
    std::optional<ControlPolicy> got;
    EXPECT_EQ(read_logging(got), "");
    ASSERT_EQ(got, sample());
    c.spoil();
    EXPECT_EQ(read_logging(got),
              "ui-control: rejected policy.json (" + std::string(c.reason) + ")\n");
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(read_logging(got), "");  // the same rejection of the same file: silent
  }
}

TEST_F(PolicyStore, WatcherAnnouncesOnlyForeignChanges) {
  ASSERT_TRUE(write_policy(sample(1)));
  auto first = harness_.recording_function();
  auto second = harness_.recording_function();
  auto stop_first = listen_with(first);
  auto stop_second = listen_with(second);
  ASSERT_TRUE(watcher_running());

  // Our own write and a touch are not changes; each is followed by a foreign change, so the
  // first event received shows that nothing came before it.
  ASSERT_TRUE(write_policy(sample(2)));
  replace_externally(sample(3));
  ASSERT_TRUE(first->wait_for(1, 15s));
  EXPECT_EQ(first->json_values()[0], serialize(sample(3)));
  EXPECT_EQ(first->json_values()[0].begin().key(), "actor");

  ::utimensat(AT_FDCWD, file().c_str(), nullptr, 0);
  replace_externally(sample(3));  // same content as last seen
  {
    // In-place write of new content.
    write_raw(file(), to_file_text(sample(4)));
  }
  ASSERT_TRUE(first->wait_for(2, 15s));
  EXPECT_EQ(first->json_values()[1], serialize(sample(4)));

  // A removed and recreated state directory is watched again.
  fs::remove_all(state());
  ASSERT_TRUE(walk_dir(state(), {state()}, true));
  replace_externally(sample(5));
  ASSERT_TRUE(first->wait_for(3, 15s));
  EXPECT_EQ(first->json_values()[2], serialize(sample(5)));
  ASSERT_TRUE(second->wait_for(3, 15s));
  EXPECT_EQ(second->json_values().size(), 3u);

  stop_first->call({});
  EXPECT_TRUE(watcher_running());
  stop_second->call({});
  EXPECT_FALSE(watcher_running());
  EXPECT_EQ(first->json_values().size(), 3u);
}

}  // namespace
}  // namespace quillmere::control::policy
