// Runs of the real OpenSSH client against a real sshd started here on 127.0.0.1, with
// temporary host and user keys, a forced command that plays the installer, and a client
// configuration in the temporary directory, so no real SSH configuration is read or written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/framework/testing/harness.hpp"
#include "src/events.hpp"
#include "src/registry.hpp"
#include "src/ssh_install/run.hpp"
#include "tests/src/ssh_install/event_log.hpp"

extern char** environ;

namespace quillmere::ssh_install {
namespace {

using namespace std::chrono_literals;
using base::Json;
using framework::Value;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kMarker = "__QUILLMERE_SSH_READY_0123456789abcdef__";
const std::string kPassphrase = "correct horse";

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

int run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The installer the forced command plays; its authority names the scenario.
constexpr const char* kInstaller = R"SH(set -f
set -- $SSH_ORIGINAL_COMMAND
marker=${2%;}
scenario=${4#https://}
scenario=${scenario%%/*}
echo "$marker"
case "$scenario" in
  ok) echo "installing"; echo "progress: 50%" >&2; echo "done"; printf "tail"; exit 0 ;;
  code7) echo "failing"; exit 7 ;;
  hang)
    trap 'echo INT > DIR/interrupted; exit 130' INT
    while :; do sleep 1; done ;;
esac
)SH";

class Sshd {
 public:
  Sshd() {
    char tmpl[] = "/tmp/qm-sshd-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      return;
    }
    dir = tmpl;
    port = free_port();
    ok_ = make_keys() && write_configs() && launch();
  }

  ~Sshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    if (!dir.empty()) {
      std::filesystem::remove_all(dir);
    }
  }

  bool ok() const { return ok_; }

  std::string dir;
  std::uint16_t port = 0;

 private:
  bool make_keys() {
    for (auto [name, pass] : {std::pair{"host_key", ""}, std::pair{"plain_key", ""},
                              std::pair{"locked_key", kPassphrase.c_str()}}) {
      if (run_command({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", pass, "-C", "test", "-f",
                       dir + "/" + name}) != 0) {
        return false;
      }
    }
    write_file(dir + "/authorized_keys",
               read_file(dir + "/plain_key.pub") + read_file(dir + "/locked_key.pub"));
    return true;
  }

  bool write_configs() {
    std::string installer = kInstaller;
    installer.replace(installer.find("DIR"), 3, dir);
    write_file(dir + "/installer.sh", installer, 0700);
    write_file(dir + "/sshd_config",
               "ListenAddress 127.0.0.1\n"
               "HostKey " +
                   dir +
                   "/host_key\n"
                   "PidFile none\n"
                   "UsePAM no\n"
                   "StrictModes no\n"
                   "PermitRootLogin yes\n"
                   "PubkeyAuthentication yes\n"
                   "PasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\n"
                   "AuthorizedKeysFile " +
                   dir +
                   "/authorized_keys\n"
                   "ForceCommand /bin/sh " +
                   dir + "/installer.sh\n");
    const std::string host_key = read_file(dir + "/host_key.pub");
    write_file(dir + "/known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + host_key);
    write_file(dir + "/no_known_hosts", "");
    for (auto [name, known] :
         {std::pair{"ssh", "known_hosts"}, std::pair{"ssh-unknown-host", "no_known_hosts"}}) {
      write_file(dir + "/" + name + ".config", "UserKnownHostsFile " + dir + "/" + known +
                                                   "\n"
                                                   "GlobalKnownHostsFile /dev/null\n"
                                                   "IdentityAgent none\n"
                                                   "PasswordAuthentication no\n"
                                                   "KbdInteractiveAuthentication no\n");
      // The real client, only pointed at the temporary configuration.
      write_file(dir + "/" + name,
                 "#!/bin/sh\nexec /usr/bin/ssh -F " + dir + "/" + name + ".config \"$@\"\n", 0700);
    }
    return true;
  }

  // Starts sshd and waits for it to listen (its log says so on standard error).
  bool launch() {
    mkdir("/run/sshd", 0755);  // the privilege-separation directory sshd insists on
    int log[2];
    if (pipe2(log, O_CLOEXEC) != 0) {
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log[1], 2);
    const std::string config = dir + "/sshd_config";
    const std::string port_text = std::to_string(port);
    const char* argv[] = {"/usr/sbin/sshd",  "-D",   "-e", "-f", config.c_str(), "-p",
                          port_text.c_str(), nullptr};
    int r = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(log[1]);
    if (r != 0) {
      close(log[0]);
      return false;
    }
    // sshd logs there for as long as it runs: read it all, and note when it listens.
    reader_ = std::thread([this, fd = log[0]] {
      char buffer[512];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        log_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mutex_);
      log_ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      return log_ended_ || log_.find("Server listening") != std::string::npos;
    }) && !log_ended_;
  }

  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string log_;         // guarded by mutex_
  bool log_ended_ = false;  // guarded by mutex_
  pid_t pid_ = -1;
  bool ok_ = false;
};

class SshdRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << "sshd did not start";
    ASSERT_TRUE(log_.registered());
  }

  void TearDown() override { cancel_all(); }

  Request request(const std::string& id, const std::string& scenario, const char* key,
                  std::uint64_t timeout_ms = 300000) {
    Request r;
    r.id = id;
    r.host = "127.0.0.1";
    r.port = sshd_.port;
    r.user = "root";
    r.identity = sshd_.dir + "/" + key;
    r.command = "/usr/local/bin/quillmere-enterprise-install https://" + scenario + "/i/" +
                std::string(40, 'k');
    r.marker = kMarker;
    r.timeout_ms = timeout_ms;
    return r;
  }

  base::Status start_run(const Request& r, const char* client = "ssh") {
    return start(r, RunOptions{sshd_.dir + "/" + client});
  }

  void settle(const std::string& id) {
    ASSERT_TRUE(wait_for_run_end(id, 20s));
    Events::try_send(EVENTS, {{"event", "probe"}, {"id", id}});
    ASSERT_TRUE(log_.wait(id, "probe"));
  }

  framework::Settled call(const std::string& fn, std::vector<Value> args) {
    return h_.call("SshInstallNative", fn, std::move(args));
  }

  std::vector<std::string> stdout_lines(const std::string& id) {
    std::vector<std::string> out;
    for (auto& s : log_.summary(id)) {
      if (s.rfind("stdout:", 0) == 0) {
        out.push_back(s.substr(7));
      }
    }
    return out;
  }

  Sshd sshd_;
  framework::testing::Harness h_{{quillmere::native_module_entry()}};
  testing::EventLog log_{h_};
};

TEST_F(SshdRun, InstallRunsToItsExit) {
  ASSERT_TRUE(start_run(request("ok", "ok", "plain_key")));
  auto exit = log_.wait("ok", "exit");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ(*exit, (Json{{"event", "exit"}, {"id", "ok"}, {"code", 0}}));
  // With a remote terminal, the installer's standard error arrives on standard output too.
  EXPECT_THAT(stdout_lines("ok"),
              ElementsAre(kMarker, "installing", "progress: 50%", "done", "tail"));
  EXPECT_EQ(log_.summary("ok").back(), "exit");

  ASSERT_TRUE(start_run(request("code", "code7", "plain_key")));
  exit = log_.wait("code", "exit");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ((*exit)["code"], 7);
  EXPECT_THAT(stdout_lines("code"), ElementsAre(kMarker, "failing"));
}

TEST_F(SshdRun, PassphrasePromptAnsweredAfterAWrongAttempt) {
  ASSERT_TRUE(start_run(request("pp", "ok", "locked_key")));
  auto first = log_.wait("pp", "passwordRequired");
  ASSERT_TRUE(first) << log_.dump();
  EXPECT_EQ(
      *first,
      (Json{{"event", "passwordRequired"}, {"id", "pp"}, {"kind", "passphrase"}, {"attempt", 1}}));
  ASSERT_TRUE(call("submitPassword", {Value("pp"), Value("not it")}));
  // ssh asks again for the same key.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       log_.of("pp").size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    log_.wait("pp", "none", 100ms);
  }
  auto events = log_.of("pp");
  ASSERT_GE(events.size(), 2u) << log_.dump();
  EXPECT_EQ(events[1]["event"], "passwordRequired");
  EXPECT_EQ(events[1]["attempt"], 2);
  ASSERT_TRUE(call("submitPassword", {Value("pp"), Value(kPassphrase)}));
  auto exit = log_.wait("pp", "exit");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ((*exit)["code"], 0);
  EXPECT_THAT(stdout_lines("pp"), Contains(kMarker));
  EXPECT_EQ(call("submitPassword", {Value("pp"), Value(kPassphrase)}).error().message,
            "not_waiting");
  EXPECT_EQ(log_.dump().find(kPassphrase), std::string::npos);
}

TEST_F(SshdRun, UnknownHostKeyIsRefusedWithoutAQuestion) {
  ASSERT_TRUE(start_run(request("unknown", "ok", "plain_key"), "ssh-unknown-host"));
  auto exit = log_.wait("unknown", "exit");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ((*exit)["code"], 255);
  EXPECT_THAT(log_.summary("unknown"), Contains("stderr:Host key verification failed."));
  for (const auto& e : log_.of("unknown")) {
    EXPECT_NE(e["event"], "passwordRequired");
    EXPECT_NE(e["event"], "stdout");
  }
}

TEST_F(SshdRun, UserStopAtThePassphrasePrompt) {
  ASSERT_TRUE(start_run(request("stop", "ok", "locked_key")));
  ASSERT_TRUE(log_.wait("stop", "passwordRequired")) << log_.dump();
  EXPECT_EQ(call("cancel", {Value("stop"), Value("user_stop")}), Value(true));
  auto cancelled = log_.wait("stop", "cancelled");
  ASSERT_TRUE(cancelled) << log_.dump();
  EXPECT_EQ((*cancelled)["reason"], "user_stop");
  settle("stop");
  EXPECT_THAT(log_.summary("stop"), ElementsAre("passwordRequired", "cancelled", "probe"));
}

TEST_F(SshdRun, TimeoutAfterTheMarkerInterruptsTheInstaller) {
  ASSERT_TRUE(start_run(request("slow", "hang", "plain_key", 1000)));
  auto exit = log_.wait("slow", "exit");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ(*exit, (Json{{"event", "exit"}, {"id", "slow"}, {"error", "timeout"}}));
  EXPECT_THAT(stdout_lines("slow"), ElementsAre(kMarker));
  // The interrupt byte reached the remote terminal as ^C; the installer's trap notes it.
  const std::string note = sshd_.dir + "/interrupted";
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !std::filesystem::exists(note) && std::chrono::steady_clock::now() < deadline;) {
    log_.wait("slow", "none", 50ms);
  }
  EXPECT_EQ(read_file(note), "INT\n");
}

TEST_F(SshdRun, CancelAllEndsAnInstallSilently) {
  ASSERT_TRUE(start_run(request("all", "hang", "plain_key")));
  ASSERT_TRUE(log_.wait("all", "stdout")) << log_.dump();
  EXPECT_EQ(call("cancelAll", {}), Value());
  settle("all");
  EXPECT_THAT(log_.summary("all"), ElementsAre("stdout:" + kMarker, "probe"));
}

// The class itself, with the fixed client path: nothing listens on the port, so the real
// client fails to connect and the run reports its output and exit.
TEST_F(SshdRun, ClassStartsTheSystemClient) {
  const std::uint16_t closed = free_port();
  Value::Object request{{"id", Value("cls")},
                        {"host", Value("127.0.0.1")},
                        {"port", Value(static_cast<int>(closed))},
                        {"command", Value("/usr/local/bin/quillmere-enterprise-install "
                                          "https://a/i/" +
                                          std::string(32, 'T'))},
                        {"marker", Value(kMarker)},
                        {"timeoutMs", Value(20000)}};
  ASSERT_TRUE(call("start", {Value(request)}));
  EXPECT_EQ(call("start", {Value(request)}).error().message, "already_running");
  auto exit = log_.wait("cls", "exit");
  ASSERT_TRUE(exit) << log_.dump();
  EXPECT_EQ((*exit)["code"], 255);
  EXPECT_THAT(log_.summary("cls"), Contains(HasSubstr("Connection refused")));
}

}  // namespace
}  // namespace quillmere::ssh_install
