// The helper process host through LocalPrivacyNative, with real helper processes: small
// /usr/bin/python3 scripts started under the development override.
#include "src/local_privacy/helper_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "src/local_privacy/helper_selection.hpp"
#include "tests/src/local_privacy/event_log.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;
using framework::Value;
namespace fs = std::filesystem;

constexpr const char* kClass = "LocalPrivacyNative";

class HelperHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUILLMERE_TEAM_ID");  // an unsigned build, as the override requires
    h_.set_data_dir(tmp_.path());
    ASSERT_TRUE(log_.registered());
  }
  void TearDown() override { ::unsetenv(kDevelopmentHelperVariable); }

  // Writes an executable Python helper and names it in the override variable.
  std::string helper(const std::string& body) {
    auto path = tmp_.path() / ("helper" + std::to_string(++count_));
    std::ofstream(path) << "#!/usr/bin/python3\nimport os, sys, json, signal, time\n" << body;
    ::chmod(path.c_str(), 0700);
    ::setenv(kDevelopmentHelperVariable, path.c_str(), 1);
    return path.string();
  }

  framework::Settled call(const std::string& fn, std::vector<Value> args) {
    return h_.call(kClass, fn, std::move(args), std::chrono::seconds(20));
  }

  // Spawns and answers the run id, failing the test on an error.
  std::string spawn(const std::string& path, Json extra = Json::object()) {
    extra["helperPath"] = path;
    auto id = call("spawnHelper", {Value::from_json(extra)});
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id && id->is_string() ? id->as_string() : "";
  }

  std::string error_of(const framework::Settled& s) { return s ? "ok" : s.error().message; }

  // The run's events as "kind:line" / "exit:code".
  std::vector<std::string> summary(const std::string& id) {
    std::vector<std::string> out;
    for (auto& e : log_.of("runId", id)) {
      std::string kind = e["kind"];
      out.push_back(kind + ":" +
                    (kind == "exit" ? e["code"].dump() : e["line"].get<std::string>()));
    }
    return out;
  }

  testing::TempDir tmp_;
  framework::testing::Harness h_{testing::local_privacy_set()};
  testing::EventLog log_{h_};
  int count_ = 0;
};

TEST_F(HelperHost, OutputLinesThenExitCode) {
  auto id =
      spawn(helper("sys.stdout.write('a\\r\\nb'); sys.stdout.flush()\n"
                   "sys.stderr.write('err\\n'); sys.exit(3)\n"));
  ASSERT_TRUE(log_.wait("runId", id, "exit"));
  auto events = summary(id);
  EXPECT_EQ(events.back(), "exit:3");
  EXPECT_THAT(events,
              ::testing::UnorderedElementsAre("stdout:a", "stdout:b", "stderr:err", "exit:3"));
  EXPECT_THAT(events, ::testing::ElementsAre(::testing::_, ::testing::_, ::testing::_, "exit:3"));
  EXPECT_FALSE(running());
}

TEST_F(HelperHost, EnvironmentIsOnlyTheAcceptedKeys) {
  // The environment the helper was started with (Python itself may add locale variables).
  const std::string script = helper(
      "env = open('/proc/self/environ', 'rb').read().split(b'\\0')\n"
      "print(json.dumps(sorted(e.decode() for e in env if e)))\n");
  auto id = spawn(script, {{"env", {{"QUILLMERE_LOCAL_LLM_MODEL", "m1"}}}});
  ASSERT_TRUE(log_.wait("runId", id, "exit"));
  EXPECT_EQ(summary(id).front(), "stdout:[\"QUILLMERE_LOCAL_LLM_MODEL=m1\"]");

  auto bare = spawn(script, {{"env", Json::object()}});
  ASSERT_TRUE(log_.wait("runId", bare, "exit"));
  EXPECT_EQ(summary(bare).front(), "stdout:[]");
  EXPECT_NE(bare, id);
}

TEST_F(HelperHost, SpawnRefusals) {
  const std::string script = helper("print('started')\n");
  struct Case {
    const char* name;
    Json req;
    std::string expected;
  };
  const Case cases[] = {
      {"path outside the list",
       {{"helperPath", script}, {"env", {{"PATH", "/bin"}}}},
       "invalid_env"},
      {"env null", {{"helperPath", script}, {"env", nullptr}}, "invalid_env"},
      {"value not a string",
       {{"helperPath", script}, {"env", {{"QUILLMERE_LOCAL_LLM_KEY", 1}}}},
       "invalid_env"},
      {"helperPath null", {{"helperPath", nullptr}}, "invalid_helper"},
      {"another helper", {{"helperPath", "/usr/bin/true"}}, "invalid_helper"},
      {"no installed component", Json::object(), "component_not_installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call("spawnHelper", {Value::from_json(c.req)})), c.expected);
  }
  EXPECT_FALSE(running());

  // A build that carries a team never starts a helper named by the page.
  ::setenv("QUILLMERE_TEAM_ID", "ABCDE12345", 1);
  EXPECT_FALSE(development_helper(script));
  EXPECT_EQ(error_of(call("spawnHelper", {Value::from_json({{"helperPath", script}})})),
            "invalid_helper");
  ::unsetenv("QUILLMERE_TEAM_ID");
  EXPECT_TRUE(development_helper(script));
  h_.set_data_dir(std::nullopt);
  EXPECT_EQ(error_of(call("spawnHelper", {Value::from_json({{"helperPath", script}})})),
            "no_storage");
}

TEST(DevelopmentRule, AllThreeConditions) {
  const std::optional<std::string> dev = "a.dev";
  EXPECT_TRUE(development_rule("/h", "/h", false, dev));
  EXPECT_FALSE(development_rule("/h", "/h/", false, dev));
  EXPECT_FALSE(development_rule("/h", nullptr, false, dev));
  EXPECT_FALSE(development_rule("/h", "/h", true, dev));
  EXPECT_FALSE(development_rule("/h", "/h", false, std::string("a.prod")));
  EXPECT_FALSE(development_rule("/h", "/h", false, std::string("dev")));
  EXPECT_FALSE(development_rule("/h", "/h", false, std::nullopt));
}

TEST_F(HelperHost, NotExecutableIsUnavailable) {
  auto path = tmp_.path() / "plain";
  std::ofstream(path) << "not a program";
  ::setenv(kDevelopmentHelperVariable, path.c_str(), 1);
  EXPECT_EQ(error_of(call("spawnHelper", {Value::from_json({{"helperPath", path.string()}})})),
            "helper_unavailable");
}

TEST_F(HelperHost, WritePipeEchoesAndStopClosesInput) {
  auto id =
      spawn(helper("for line in sys.stdin:\n"
                   "    print('got ' + line.strip(), flush=True)\n"
                   "print('eof', flush=True)\n"));
  ASSERT_TRUE(call("writePipe", {Value(id), Value("{\"a\": \"é\"}")}));
  ASSERT_TRUE(log_.wait("runId", id, "stdout"));

  struct Case {
    const char* line;
    const char* expected;
  };
  const Case bad[] = {{"[1]", "invalid_line"},
                      {"{", "invalid_json"},
                      {"{\"a\":\n1}", "invalid_line"},
                      {"{\"a\":1}\r", "invalid_line"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(error_of(call("writePipe", {Value(id), Value(c.line)})), c.expected);
  }

  ASSERT_TRUE(call("stopHelper", {Value(id), Value(10000.0)}));
  // stop returns once the exit event was sent; its delivery to the listener follows.
  ASSERT_TRUE(log_.wait("runId", id, "exit"));
  EXPECT_THAT(summary(id),
              ::testing::ElementsAre("stdout:got {\"a\": \"é\"}", "stdout:eof", "exit:0"));
  EXPECT_EQ(error_of(call("writePipe", {Value(id), Value("{}")})), "not_running");
  EXPECT_EQ(error_of(call("writePipe", {Value("999999"), Value("{}")})), "not_running");
  EXPECT_TRUE(call("stopHelper", {Value("never-existed")}));
}

TEST_F(HelperHost, StopEscalatesToSigkillForAHelperIgnoringSigterm) {
  auto id =
      spawn(helper("signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                   "os.close(0)\n"
                   "print('ready', flush=True)\n"
                   "while True: time.sleep(1)\n"));
  ASSERT_TRUE(log_.wait("runId", id, "stdout"));
  EXPECT_TRUE(running());
  // Its input is closed: a write now fails on the pipe.
  EXPECT_EQ(error_of(call("writePipe", {Value(id), Value("{}")})), "pipe_closed");

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("stopHelper", {Value(id), Value(150.0)}));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(300));  // both grace periods ran out
  ASSERT_TRUE(log_.wait("runId", id, "exit"));
  EXPECT_EQ(summary(id).back(), "exit:-1");
}

TEST_F(HelperHost, SigtermEndsAHelperThatIgnoresEndOfInput) {
  auto id =
      spawn(helper("print('ready', flush=True)\n"
                   "while True: time.sleep(1)\n"));
  ASSERT_TRUE(log_.wait("runId", id, "stdout"));
  ASSERT_TRUE(call("stopHelper", {Value(id), Value(0.0)}));  // 0 means 1 ms per stage
  ASSERT_TRUE(log_.wait("runId", id, "exit"));
  EXPECT_EQ(summary(id).back(), "exit:-1");
  EXPECT_FALSE(running());
}

TEST_F(HelperHost, ExitIsReportedWhileSomethingItStartedHoldsItsOutput) {
  auto id =
      spawn(helper("import subprocess\n"
                   "p = subprocess.Popen(['/bin/sleep', '60'])\n"
                   "print(p.pid, flush=True)\n"));
  auto first = log_.wait("runId", id, "stdout");
  ASSERT_TRUE(first);
  const pid_t grandchild = std::stoi((*first)["line"].get<std::string>());
  auto exit = log_.wait("runId", id, "exit");
  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 0);
  EXPECT_FALSE(running());
}

TEST_F(HelperHost, InvalidUtf8EndsOnlyThatStream) {
  auto id =
      spawn(helper("sys.stdout.buffer.write(b'ok\\n\\xff\\nlost\\n'); sys.stdout.flush()\n"
                   "sys.stderr.write('still\\n')\n"));
  ASSERT_TRUE(log_.wait("runId", id, "exit"));
  EXPECT_THAT(summary(id), ::testing::UnorderedElementsAre("stdout:ok", "stderr:still", "exit:0"));
}

TEST_F(HelperHost, StopHelperTimeoutArgumentIsChecked) {
  auto r = call("stopHelper", {Value("1"), Value("soon")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, framework::CallError::Kind::type_error);
  EXPECT_THAT(r.error().message,
              ::testing::StartsWith("LocalPrivacyNative.stopHelper: `timeoutMs`: "));
  EXPECT_TRUE(call("stopHelper", {Value("1"), Value()}));  // null counts as absent
}

}  // namespace
}  // namespace quillmere::local_privacy
