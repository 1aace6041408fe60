// Runs against scripted stand-ins for the SSH client: prompts a real server cannot produce on
// demand, the child's environment and descriptors, output framing, cancellation and failures.
// The stand-ins are shell scripts that talk on their controlling terminal as ssh does.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/framework/testing/harness.hpp"
#include "src/events.hpp"
#include "src/registry.hpp"
#include "src/ssh_install/run.hpp"
#include "tests/src/ssh_install/event_log.hpp"

namespace quillmere::ssh_install {
namespace {

using namespace std::chrono_literals;
using base::Json;
using framework::Value;
using ::testing::ElementsAre;

const std::string kMarker = "__QUILLMERE_SSH_READY_00112233445566ff__";

class SshScriptedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-ssh-script-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(log_.registered());
  }

  void TearDown() override {
    cancel_all();
    std::filesystem::remove_all(dir_);
  }

  // Writes an executable stand-in; DIR in the body is replaced by the temporary directory.
  std::string script(const std::string& name, std::string body) {
    for (std::size_t at; (at = body.find("DIR")) != std::string::npos;) {
      body.replace(at, 3, dir_);
    }
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "wait_for() { while [ ! -e \"$1\" ]; do sleep 0.01; done; }\n"
                        << body;
    chmod(path.c_str(), 0700);
    return path;
  }

  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << ""; }

  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text;
  }

  static Request request(const std::string& id, std::uint64_t timeout_ms = 300000) {
    Request r;
    r.id = id;
    r.host = "installer.test";
    r.command = "/usr/local/bin/quillmere-enterprise-install https://a/i/" + std::string(32, 'T');
    r.marker = kMarker;
    r.timeout_ms = timeout_ms;
    return r;
  }

  base::Status start_with(const std::string& id, const std::string& program,
                          std::uint64_t timeout_ms = 300000) {
    return start(request(id, timeout_ms), RunOptions{program});
  }

  // Waits until run `id` is gone and every event it sent has reached the listener.
  void settle(const std::string& id) {
    ASSERT_TRUE(wait_for_run_end(id, 20s));
    Events::try_send(EVENTS, {{"event", "probe"}, {"id", id}});
    ASSERT_TRUE(log_.wait(id, "probe"));
  }

  framework::Settled call(const std::string& fn, std::vector<Value> args) {
    return h_.call("SshInstallNative", fn, std::move(args));
  }

  // The n-th (1-based) event `event` of run `id`.
  std::optional<Json> nth(const std::string& id, const std::string& event, std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
      std::vector<Json> matching;
      for (auto& e : log_.of(id)) {
        if (e["event"] == event) {
          matching.push_back(e);
        }
      }
      if (matching.size() >= n) {
        return matching[n - 1];
      }
      if (!log_.wait(id, event, 100ms)) {
        continue;
      }
    }
    return std::nullopt;
  }

  std::string dir_;
  framework::testing::Harness h_{{quillmere::native_module_entry()}};
  testing::EventLog log_{h_};
};

TEST_F(SshScriptedRun, ChildSetupAndOutputFraming) {
  setenv("SSH_ASKPASS", "/usr/bin/some-askpass", 1);
  setenv("DISPLAY", ":9", 1);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  const std::string program = script("ssh", R"SH(
for a; do last=$a; done
# Not the whole remote command: a line holding the marker would close the terminal.
echo "args=$# first=${last%% *} rest=${last#*; }"
echo "askpass=${SSH_ASKPASS-unset} display=${DISPLAY-unset} require=$SSH_ASKPASS_REQUIRE"
set -- $(cat /proc/$$/stat)
[ "$6" = "$$" ] && echo "own session"
[ -w /dev/tty ] && printf "" > /dev/tty && echo "controlling terminal"
echo "fds=$(ls /proc/self/fd | tr '\n' ' ')"
echo oops >&2
printf 'cr\r\r\n'
head -c 9000 /dev/zero | tr '\0' x; echo
printf tail
exit 3
)SH");
  ASSERT_TRUE(start_with("frame", program));
  auto exit = log_.wait("frame", "exit");
  close(leaked);
  unsetenv("SSH_ASKPASS");
  unsetenv("DISPLAY");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ(*exit, (Json{{"event", "exit"}, {"id", "frame"}, {"code", 3}}));
  EXPECT_THAT(log_.summary("frame"),
              ::testing::AllOf(
                  ::testing::IsSupersetOf({"stderr:oops"}),
                  ::testing::Contains("stdout:args=20 first=echo rest=" + request("x").command),
                  ::testing::Contains("stdout:askpass=unset display=unset require=never"),
                  ::testing::Contains("stdout:own session"),
                  ::testing::Contains("stdout:controlling terminal"),
                  // ls itself holds 3 open on the directory it lists.
                  ::testing::Contains("stdout:fds=0 1 2 3 "), ::testing::Contains("stdout:cr"),
                  ::testing::Contains("stdout:" + std::string(8192, 'x')),
                  ::testing::Contains("stdout:tail")));
  std::vector<std::string> order = log_.summary("frame");
  EXPECT_EQ(order.back(), "exit");
  EXPECT_EQ(order[order.size() - 2], "stdout:tail");
}

TEST_F(SshScriptedRun, PasswordPromptsAndIgnoredTerminalText) {
  const std::string program = script("ssh", R"SH(
printf '  \r\n' > /dev/tty
printf 'Are you sure you want to continue connecting (yes/no/[fingerprint])? ' > /dev/tty
echo step1
wait_for DIR/go1
printf "tester@host's password: " > /dev/tty
wait_for DIR/go2
printf "tester@host's password: " > /dev/tty
echo step2
n=0
while IFS= read -r answer < /dev/tty; do
  n=$((n+1))
  if [ "$answer" = "right-pw" ]; then echo "accepted after $n"; exit 0; fi
  [ $n -ge 3 ] && exit 5
  printf "Permission denied, please try again.\r\ntester@host's password: " > /dev/tty
done
)SH");
  ASSERT_TRUE(start_with("pw", program));
  ASSERT_TRUE(log_.wait("pw", "stdout"));
  touch("go1");
  auto first = nth("pw", "passwordRequired", 1);
  ASSERT_TRUE(first) << log_.dump();
  EXPECT_EQ(
      *first,
      (Json{{"event", "passwordRequired"}, {"id", "pw"}, {"kind", "password"}, {"attempt", 1}}));
  touch("go2");
  ASSERT_TRUE(nth("pw", "stdout", 2));
  // The blank text, the host-key question and the prompt repeated while unanswered: no event.
  EXPECT_THAT(log_.summary("pw"), ElementsAre("stdout:step1", "passwordRequired", "stdout:step2"));

  const char* answers[] = {"wrong-1", "wrong-2", "right-pw"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(answers[i]);
    auto prompt = nth("pw", "passwordRequired", i + 1);
    ASSERT_TRUE(prompt) << log_.dump();
    EXPECT_EQ((*prompt)["attempt"], i + 1);
    ASSERT_TRUE(call("submitPassword", {Value("pw"), Value(answers[i])}));
  }
  auto exit = log_.wait("pw", "exit");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ((*exit)["code"], 0);
  EXPECT_THAT(log_.summary("pw"), ::testing::Contains("stdout:accepted after 3"));
  const std::string all = log_.dump();
  for (const char* answer : answers) {
    EXPECT_EQ(all.find(answer), std::string::npos) << answer;
  }
}

TEST_F(SshScriptedRun, MarkerClosesThePromptPhaseAndTimeoutInterruptsFirst) {
  const std::string program = script("ssh", R"SH(
printf 'password: ' > /dev/tty
wait_for DIR/go
echo ")SH" + kMarker + R"SH("
byte=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n')
echo "$byte" > DIR/stdin_byte
exit 0
)SH");
  ASSERT_TRUE(start_with("marker", program, 1000));
  ASSERT_TRUE(log_.wait("marker", "passwordRequired"));
  touch("go");
  ASSERT_TRUE(log_.wait("marker", "stdout"));
  EXPECT_EQ(call("submitPassword", {Value("marker"), Value("late")}).error().message,
            "not_waiting");
  auto exit = log_.wait("marker", "exit");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ(*exit, (Json{{"event", "exit"}, {"id", "marker"}, {"error", "timeout"}}));
  EXPECT_EQ(read("stdin_byte"), "03\n");
  EXPECT_THAT(log_.summary("marker"), ElementsAre("passwordRequired", "stdout:" + kMarker, "exit"));
}

TEST_F(SshScriptedRun, InterruptToAClosedStdinDoesNotRaiseSigpipe) {
  signal(SIGPIPE, SIG_DFL);  // as in a process that never asked to ignore it
  const std::string program =
      script("ssh", "echo \"" + kMarker + "\"\nexec 0<&-\nwait_for DIR/never\n");
  ASSERT_TRUE(start_with("pipe", program, 1000));
  auto exit = log_.wait("pipe", "exit");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ((*exit)["error"], "timeout");
}

TEST_F(SshScriptedRun, CancelDuringLoginSendsTermWithoutInterrupt) {
  const std::string program = script("ssh", R"SH(
trap 'echo TERM > DIR/signal; exit 1' TERM
printf 'password: ' > /dev/tty
byte=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n')
echo "$byte" > DIR/stdin_byte
wait_for DIR/never
)SH");
  ASSERT_TRUE(start_with("login", program));
  ASSERT_TRUE(log_.wait("login", "passwordRequired"));
  EXPECT_EQ(call("cancel", {Value("login"), Value("user_stop")}), Value(true));
  auto cancelled = log_.wait("login", "cancelled");
  ASSERT_TRUE(cancelled) << log_.dump();
  EXPECT_EQ(*cancelled, (Json{{"event", "cancelled"}, {"id", "login"}, {"reason", "user_stop"}}));
  settle("login");
  EXPECT_THAT(log_.summary("login"), ElementsAre("passwordRequired", "cancelled", "probe"));
  EXPECT_EQ(read("signal"), "TERM\n");
  EXPECT_NE(read("stdin_byte"), "03\n");
  EXPECT_EQ(call("cancel", {Value("login"), Value("user_stop")}), Value(false));
}

TEST_F(SshScriptedRun, CancelReasons) {
  struct Case {
    const char* id;
    std::vector<const char*> reasons;
    std::optional<std::string> event_reason;
  };
  const Case cases[] = {
      {"c-user", {"user_stop"}, "user_stop"},
      {"c-pw", {"password_cancelled", "user_stop"}, "password_cancelled"},
      {"c-then-silent", {"user_stop", "silent"}, std::nullopt},
      {"c-silent-first", {"silent", "user_stop"}, std::nullopt},
  };
  const std::string program = script("ssh", R"SH(
printf 'password: ' > /dev/tty
wait_for DIR/never
)SH");
  for (const Case& c : cases) {
    ASSERT_TRUE(start_with(c.id, program));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(log_.wait(c.id, "passwordRequired"));
    for (const char* reason : c.reasons) {
      EXPECT_EQ(call("cancel", {Value(c.id), Value(reason)}), Value(true));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    settle(c.id);
    std::vector<std::string> expected = {"passwordRequired"};
    if (c.event_reason) {
      expected.push_back("cancelled");
      EXPECT_EQ(log_.of(c.id)[1]["reason"], *c.event_reason);
    }
    expected.push_back("probe");
    EXPECT_EQ(log_.summary(c.id), expected);
  }
}

TEST_F(SshScriptedRun, SameIdRunsOnceAtATime) {
  const std::string program = script("ssh", "wait_for DIR/go\nexit 0\n");
  ASSERT_TRUE(start_with("again", program));
  EXPECT_EQ(start_with("again", program).error().code, "already_running");
  touch("go");
  ASSERT_TRUE(log_.wait("again", "exit"));
  ASSERT_TRUE(wait_for_run_end("again", 20s));
  ASSERT_TRUE(start_with("again", program));
  ASSERT_TRUE(nth("again", "exit", 2));
  EXPECT_THAT(log_.summary("again"), ElementsAre("exit", "exit"));
}

TEST_F(SshScriptedRun, ClientThatCannotStart) {
  ASSERT_TRUE(start_with("missing", dir_ + "/no-such-ssh"));
  auto exit = log_.wait("missing", "exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Json{{"event", "exit"}, {"id", "missing"}, {"error", "start_failed"}}));
}

TEST_F(SshScriptedRun, ExitBySignalHasNullCode) {
  ASSERT_TRUE(start_with("killed", script("ssh", "kill -KILL $$\n")));
  auto exit = log_.wait("killed", "exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Json{{"event", "exit"}, {"id", "killed"}, {"code", nullptr}}));
}

TEST_F(SshScriptedRun, CancelAllEndsRunsWithoutEvents) {
  // The second stand-in ignores SIGTERM, so only SIGKILL ends it.
  const std::string plain = script("ssh", "printf 'password: ' > /dev/tty\nwait_for DIR/never\n");
  const std::string stubborn =
      script("ssh-stubborn", "trap '' TERM\nprintf 'password: ' > /dev/tty\nwait_for DIR/never\n");
  ASSERT_TRUE(start_with("all-1", plain));
  ASSERT_TRUE(start_with("all-2", stubborn));
  ASSERT_TRUE(log_.wait("all-1", "passwordRequired"));
  ASSERT_TRUE(log_.wait("all-2", "passwordRequired"));
  EXPECT_EQ(call("cancelAll", {}), Value());
  for (const char* id : {"all-1", "all-2"}) {
    settle(id);
    EXPECT_THAT(log_.summary(id), ElementsAre("passwordRequired", "probe"));
  }
  EXPECT_EQ(call("cancelAll", {}), Value());  // no runs: returns at once
}

TEST_F(SshScriptedRun, CancelAllReturnsAtItsBoundWhileRunsRemain) {
  ASSERT_TRUE(start_with(
      "bound", script("ssh", "trap '' TERM\nprintf 'p: ' > /dev/tty\nwait_for DIR/never\n")));
  ASSERT_TRUE(log_.wait("bound", "passwordRequired"));
  // A zero bound cannot be met: the run needs the table to remove itself.
  cancel_all(0ms);
  settle("bound");
  EXPECT_THAT(log_.summary("bound"), ElementsAre("passwordRequired", "probe"));
}

}  // namespace
}  // namespace quillmere::ssh_install
