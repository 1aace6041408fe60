#include "src/remote_desktop/host/permissions/permissions.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/mac/cg_event/event.hpp"
#include "platform/mac/local_auth/local_auth.hpp"
#include "platform/mac/screen_capture/framework.hpp"
#include "platform/mac/screen_capture/synthetic_screen.hpp"
#include "platform/mac/settings_panes/settings_panes.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"

namespace quillmere::remote_desktop::host::permissions {
namespace {

namespace sc = mac::screen_capture;

class ScriptDir {
 public:
  ScriptDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("qm-perm-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(path_);
  }
  ~ScriptDir() { std::filesystem::remove_all(path_); }
  // A script with `body`; its arguments are appended, one a line, to the file "args".
  std::string script(const std::string& name, const std::string& body) {
    const auto file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '"
                        << (path_ / "args").string() << "'; done\n"
                        << body << "\n";
    chmod(file.c_str(), 0700);
    return file.string();
  }
  std::string args() const {
    std::ifstream in(path_ / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Scripts started without being waited for write "args" late; removing the directory before
  // they have would race them.
  std::string args_once_written() const {
    for (int i = 0; i < 500 && args().find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return args();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(PermissionsTest, StatusFollowsGrantsAndRequests) {
  dispatch::bind_main_thread();
  sc::testing::set_screen_capture_access(false);
  mac::cg_event::testing::set_process_trusted(false);
  auto s = status();
  EXPECT_EQ(s["screenRecording"], "not_determined");
  EXPECT_EQ(s["accessibility"], "not_determined");
  EXPECT_EQ(s["needsRestartHint"], false);
  EXPECT_GT(s["checkedAt"].get<std::uint64_t>(), 1'600'000'000'000u);

  ScriptDir dir;
  setenv("QM_SETTINGS_OPEN_COMMAND", dir.script("open", "exit 0").c_str(), 1);
  ASSERT_TRUE(request("accessibility", true));
  EXPECT_FALSE(ACCESSIBILITY_REQUESTED.load());
  EXPECT_NE(dir.args_once_written().find("Privacy_Accessibility"), std::string::npos);

  ASSERT_TRUE(request("screenRecording", false));
  ASSERT_TRUE(request("accessibility", false));
  s = status();
  EXPECT_EQ(s["screenRecording"], "denied");
  EXPECT_EQ(s["accessibility"], "denied");
  EXPECT_EQ(s["needsRestartHint"], true);

  sc::testing::set_screen_capture_access(true);
  mac::cg_event::testing::set_process_trusted(true);
  s = status();
  EXPECT_EQ(s["screenRecording"], "granted");
  EXPECT_EQ(s["accessibility"], "granted");
  EXPECT_EQ(s["needsRestartHint"], false);
  unsetenv("QM_SETTINGS_OPEN_COMMAND");
}

TEST(PermissionsTest, RequestErrorsAndThePaneLink) {
  dispatch::bind_main_thread();
  const bool requested_before = SCREEN_REQUESTED.load();
  for (const char* which : {"", "Accessibility", "camera", "screenRecording "}) {
    auto r = request(which, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_permission");
  }
  EXPECT_EQ(SCREEN_REQUESTED.load(), requested_before);
  EXPECT_TRUE(
      mac::settings_panes::privacy_pane_link("Accessibility").ends_with("?Privacy_Accessibility"));

  ScriptDir dir;
  setenv("QM_SETTINGS_OPEN_COMMAND", (dir.path() / "missing").c_str(), 1);
  auto r = request("screenRecording", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "settings_unavailable");
  EXPECT_EQ(SCREEN_REQUESTED.load(), requested_before);
  unsetenv("QM_SETTINGS_OPEN_COMMAND");
}

TEST(PermissionsTest, DisplaysFromTheirModes) {
  dispatch::bind_main_thread();
  auto screen_source = std::make_shared<sc::SyntheticScreen>();
  auto add = [&](std::uint32_t id, double w, double h, std::uint32_t pw, std::uint32_t ph,
                 bool primary) {
    screen_source->add_display({id, "Panel " + std::to_string(id), {0, 0, w, h}, pw, ph, primary});
  };
  add(1, 1440, 900, 2880, 1800, true);   // scale 2
  add(2, 900, 1440, 1440, 900, false);   // portrait bounds, landscape mode: swapped
  add(3, 2000, 1000, 1000, 500, false);  // more points than pixels: scale 1
  add(4, 100, 100, 0, 100, false);       // no usable mode: skipped
  add(5, 0, 100, 100, 100, false);       // no size: skipped
  sc::set_screen_source(screen_source);

  const auto shown = list_displays();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], (DisplayInfo{1, "Panel 1", 2880, 1800, 2.0f, true}));
  EXPECT_EQ(shown[1], (DisplayInfo{2, "Panel 2", 900, 1440, 1.0f, false}));
  EXPECT_EQ(shown[2], (DisplayInfo{3, "Panel 3", 1000, 500, 1.0f, false}));

  std::vector<DisplayInfo> off_main;
  std::thread([&] { off_main = list_displays(); }).join();
  ASSERT_EQ(off_main.size(), 3u);
  EXPECT_EQ(off_main[0].name, "显示器 1");

  EXPECT_TRUE(screen(2));
  EXPECT_FALSE(screen(9));
  sc::set_screen_source(nullptr);
  EXPECT_TRUE(list_displays().empty());
}

TEST(PermissionsTest, DisplaysOfAnXServerThroughRandR) {
  dispatch::bind_main_thread();
  auto server = testing_support::Xvfb::start(800, 600);
  ASSERT_NE(server, nullptr);
  sc::set_screen_source(sc::make_x11_source(server->name()));
  const auto shown = list_displays();
  sc::set_screen_source(nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].width, 800u);
  EXPECT_EQ(shown[0].height, 600u);
  EXPECT_EQ(shown[0].scale, 1.0f);
  EXPECT_TRUE(shown[0].primary);
}

// Runs authenticate on the auth queue as the host class does and waits for its reply.
base::Status authenticate_on_queue(std::chrono::milliseconds timeout) {
  std::promise<base::Status> done;
  auth_queue().async([&done, timeout] {
    auto [tx, rx] = runtime::oneshot<base::Status>();
    authenticate("设备-7", "042913", std::move(tx), timeout);
    auto got = rx.try_recv();
    done.set_value(got ? *got : base::fail(base::Error{"no_reply"}));
  });
  auto future = done.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

TEST(PermissionsTest, OwnerPromptAnswers) {
  EXPECT_EQ(owner_prompt_reason("设备-7", "042913"),
            "允许这台电脑远程控制我？请核对设备 设备-7，核对码 042913。");
  ScriptDir dir;
  struct Case {
    const char* name;
    const char* body;
    const char* code;  // null: success
  } cases[] = {
      {"yes", "exit 0", nullptr},
      {"no", "exit 1", "auth_failed"},
      {"cancel", "exit 2", "auth_cancelled"},
      {"killed", "kill -9 $$", "auth_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "args");
    setenv("QM_OWNER_PROMPT_COMMAND", (dir.script(c.name, c.body) + " --question").c_str(), 1);
    const auto outcome = authenticate_on_queue(std::chrono::seconds(15));
    if (c.code == nullptr) {
      EXPECT_TRUE(outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, c.code);
    }
    EXPECT_EQ(dir.args(), "--question\n" + owner_prompt_reason("设备-7", "042913") + "\n");
  }
  unsetenv("QM_OWNER_PROMPT_COMMAND");
}

TEST(PermissionsTest, OwnerPromptTimesOutAndIsClosed) {
  ScriptDir dir;
  // exec keeps the pid, so the prompt itself is what gets closed.
  const auto pid_file = dir.path() / "pid";
  setenv("QM_OWNER_PROMPT_COMMAND",
         dir.script("slow", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60").c_str(), 1);
  const auto outcome = authenticate_on_queue(std::chrono::seconds(2));
  unsetenv("QM_OWNER_PROMPT_COMMAND");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "auth_timeout");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // The context reaps the prompt once it has ended; spin until the pid is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(PermissionsTest, OwnerPromptUnavailable) {
  mac::local_auth::testing::set_context_class_absent(true);
  const auto outcome = authenticate_on_queue(std::chrono::seconds(5));
  mac::local_auth::testing::set_context_class_absent(false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "auth_unavailable");
  ScriptDir dir;
  setenv("QM_OWNER_PROMPT_COMMAND", (dir.path() / "missing").c_str(), 1);
  EXPECT_EQ(authenticate_on_queue(std::chrono::seconds(5)).error().code, "auth_failed");
  unsetenv("QM_OWNER_PROMPT_COMMAND");
}

}  // namespace
}  // namespace quillmere::remote_desktop::host::permissions
