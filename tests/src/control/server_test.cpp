#include "src/control/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/framework/context.hpp"
#include "platform/framework/testing/harness.hpp"
#include "src/control/protocol.hpp"
#include "src/control/requests.hpp"
#include "tests/src/control/socket_client.hpp"
#include "tests/src/control/temp_home.hpp"

namespace quillmere::control {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing_support::SocketClient;

class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = server::start({"com.example.app", "1.0", std::nullopt});
    ASSERT_TRUE(started) << started.error().detail;
    instance_ = *started;
  }

  void TearDown() override {
    (void)server::stop();
    if (stop_listener_) {
      stop_listener_->call({});
    }
  }

  // Installs a recording listener on the request channel, as onRequest does.
  void listen() {
    listener_ = harness_.recording_function();
    harness_.run_on_engine([this] {
      framework::CallHost host(framework::Context::create(), {});
      stop_listener_ = requests().on_request(listener_, host);
    });
  }

  Json request(const std::string& method, Json extra = Json::object()) const {
    Json r = {{"id", 1}, {"token", instance_.token}, {"method", method}};
    r.update(extra);
    return r;
  }

  // Waits until the request channel's listener has seen `count` requests.
  Json nth_request(std::size_t count) {
    EXPECT_TRUE(listener_->wait_for(count, 15s));
    return listener_->json_values().at(count - 1);
  }

  testing_support::TempHome home_;
  framework::testing::Harness harness_{{}};
  ControlInstance instance_;
  std::shared_ptr<framework::testing::RecordingFunction> listener_;
  framework::FunctionRef stop_listener_;
};

// A refusal's code as text, or nothing when the request was taken.
std::optional<std::string> code_text(std::optional<base::ErrorCode> code) {
  return code ? std::optional<std::string>(code->text()) : std::nullopt;
}

TEST_F(ControlServer, PingAnswersNativelyAndFollowsUpdates) {
  SocketClient client(instance_.sock_path);
  ASSERT_TRUE(client.connected());
  Json ping = client.call(request("__fast.ping", {{"params", 5}, {"timeoutMs", "x"}}));
  EXPECT_EQ(ping["ok"], true);
  EXPECT_EQ(ping["data"]["pid"], ::getpid());
  EXPECT_EQ(ping["data"]["engineAlive"], false);
  EXPECT_TRUE(ping["data"]["lastHeartbeatAt"].is_null());
  EXPECT_EQ(ping["data"]["status"], Json::object());

  ASSERT_TRUE(server::update({{"screen", "home"}}));
  listen();
  ping = client.call(request("__fast.ping"));
  EXPECT_EQ(ping["data"]["status"], (Json{{"screen", "home"}}));
  EXPECT_TRUE(ping["data"]["lastHeartbeatAt"].is_string());
  EXPECT_EQ(ping["data"]["engineAlive"], true);
}

TEST_F(ControlServer, RefusesBadTokensAndParams) {
  std::string changed = instance_.token;
  changed[10] = changed[10] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string line;
    Json id;
    const char* code;
  } cases[] = {
      {"short token", Json{{"id", 1}, {"token", instance_.token.substr(1)}, {"method", "m"}}.dump(),
       1, "unauthorized"},
      {"long token", Json{{"id", 1}, {"token", instance_.token + "0"}, {"method", "m"}}.dump(), 1,
       "unauthorized"},
      {"changed token", Json{{"id", "s"}, {"token", changed}, {"method", "m"}}.dump(), "s",
       "unauthorized"},
      {"numeric token", Json{{"id", 1}, {"token", 7}, {"method", "m"}}.dump(), 1, "unauthorized"},
      {"array line", "[1,2]", nullptr, "unauthorized"},
      {"number line", "42", nullptr, "unauthorized"},
      {"not json", "{nope", nullptr, "invalid_params"},
      {"no method", request("").dump(), 1, "invalid_params"},
      {"numeric method", request("m", {{"method", 3}}).dump(), 1, "invalid_params"},
      {"timeout zero", request("m", {{"timeoutMs", 0}}).dump(), 1, "invalid_params"},
      {"timeout negative", request("m", {{"timeoutMs", -1}}).dump(), 1, "invalid_params"},
      {"timeout fraction", request("m", {{"timeoutMs", 1.5}}).dump(), 1, "invalid_params"},
      {"timeout text", request("m", {{"timeoutMs", "5000"}}).dump(), 1, "invalid_params"},
      {"timeout null", request("m", {{"timeoutMs", nullptr}}).dump(), 1, "invalid_params"},
      {"timeout unrepresentable", request("m", {{"timeoutMs", UINT64_MAX}}).dump(), 1,
       "invalid_params"},
  };
  // One connection for all of them: none of these closes it.
  SocketClient client(instance_.sock_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.send_raw(c.line + "\n"));
    auto reply = client.read_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"]["code"], c.code);
    EXPECT_EQ((*reply)["error"]["message"], c.code);
    EXPECT_EQ((*reply)["id"], c.id);
  }
}

TEST_F(ControlServer, EnforcesLineLimits) {
  // A line of exactly the limit is handled.
  Json ping = request("__fast.ping", {{"id", Json{{"nested", true}}}, {"pad", ""}});
  const std::size_t base = ping.dump().size();
  ping["pad"] = std::string(protocol::kMaxLine - base, 'x');
  ASSERT_EQ(ping.dump().size(), protocol::kMaxLine);
  SocketClient exact(instance_.sock_path);
  Json reply = exact.call(ping);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["id"], (Json{{"nested", true}}));

  ping["pad"] = std::string(protocol::kMaxLine - base + 1, 'x');
  SocketClient over(instance_.sock_path);
  reply = over.call(ping);
  EXPECT_EQ(reply["error"]["code"], "frame_too_large");
  EXPECT_TRUE(reply["id"].is_null());
  EXPECT_TRUE(over.closed_silently());

  SocketClient partial(instance_.sock_path);
  partial.send_raw(R"({"id":1,"tok)");
  partial.shutdown_write();
  auto cut = partial.read_json();
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["error"]["code"], "invalid_params");
  EXPECT_TRUE((*cut)["id"].is_null());
  EXPECT_TRUE(partial.closed_silently());
}

TEST_F(ControlServer, ForwardsToListenerAndWritesReply) {
  listen();
  SocketClient client(instance_.sock_path);
  client.send_json(request("ui.tap", {{"id", "a"}, {"params", {{"x", 1}}}, {"actor", "cli"}}));
  const Json forwarded = nth_request(1);
  EXPECT_EQ(forwarded["method"], "ui.tap");
  EXPECT_EQ(forwarded["params"], (Json{{"x", 1}}));
  EXPECT_EQ(forwarded["actor"], "cli");
  EXPECT_EQ(forwarded["timeoutMs"], 5000);
  EXPECT_EQ(forwarded["peerPid"], ::getpid());
  EXPECT_GT(forwarded["deadlineMs"].get<std::uint64_t>(), 5000u);
  const std::uint64_t id = forwarded["reqId"].get<std::uint64_t>();

  auto [given, ack] = server::respond(id, {{"ok", true}, {"data", {{"done", true}}}, {"x", 1}});
  ASSERT_TRUE(given);
  EXPECT_FALSE(server::respond(id, {{"ok", true}}).first);  // one reply per request
  const auto reply = client.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"data":{"done":true},"id":"a","ok":true})");
  EXPECT_TRUE(ack->wait_for(10s));

  // Defaults: no params gives {}, explicit null stays null, no actor gives "".
  client.send_json(request("m", {{"params", nullptr}}));
  EXPECT_TRUE(nth_request(2)["params"].is_null());
  EXPECT_EQ(nth_request(2)["actor"], "");
  ASSERT_TRUE(server::respond(id + 1, {{"ok", "yes"}}).first);
  EXPECT_EQ(client.read_json().value()["error"]["code"], "internal_error");
  client.send_json(request("m"));
  EXPECT_EQ(nth_request(3)["params"], Json::object());
  ASSERT_TRUE(server::respond(id + 2, {{"ok", true}, {"data", std::string(300000, 'x')}}).first);
  const Json big = client.read_json().value();
  EXPECT_EQ(big["error"]["code"], "frame_too_large");
  EXPECT_EQ(big["id"], 1);
}

TEST_F(ControlServer, PipelinedRequestsAreAnsweredInOrder) {
  listen();
  SocketClient client(instance_.sock_path);
  // One write with three lines: the server reads ahead but handles one request at a time, and
  // JavaScript's replies (sent by the responding thread) and its own replies (the ping, sent
  // by the connection thread) leave in request order.
  ASSERT_TRUE(client.send_raw(request("a", {{"id", "a"}}).dump() + "\n" +
                              request("__fast.ping", {{"id", "p"}}).dump() + "\n" +
                              request("b", {{"id", "b"}}).dump() + "\n"));
  const std::uint64_t first = nth_request(1)["reqId"].get<std::uint64_t>();
  // The second forwarded request only reaches JavaScript once the first is answered.
  EXPECT_FALSE(listener_->wait_for(2, 100ms));
  ASSERT_TRUE(server::respond(first, {{"ok", true}, {"data", "A"}}).first);
  EXPECT_EQ(nth_request(2)["method"], "b");
  ASSERT_TRUE(server::respond(first + 1, {{"ok", true}, {"data", "B"}}).first);
  std::vector<Json> ids;
  for (int i = 0; i < 3; ++i) {
    auto reply = client.read_json();
    ASSERT_TRUE(reply);
    ids.push_back((*reply)["id"]);
  }
  EXPECT_EQ(ids, (std::vector<Json>{"a", "p", "b"}));
}

TEST_F(ControlServer, ReplyLargerThanTheSocketTakesGoesOutWhole) {
  listen();
  SocketClient client(instance_.sock_path);
  // The client does not read while the reply is given: the socket takes part of it, and the
  // connection thread writes the rest once the client reads.
  client.send_json(request("m", {{"id", "big"}}));
  const std::uint64_t id = nth_request(1)["reqId"].get<std::uint64_t>();
  const std::string data(protocol::kMaxFrame - 100, 'x');
  auto [given, ack] = server::respond(id, {{"ok", true}, {"data", data}});
  ASSERT_TRUE(given);
  const auto reply = client.read_json();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "big");
  EXPECT_EQ((*reply)["data"], data);
  EXPECT_TRUE(ack->wait_for(10s));
  // The connection goes on: the next reply follows the whole frame.
  EXPECT_EQ(client.call(request("__fast.ping"))["ok"], true);
}

TEST_F(ControlServer, HalfClosedClientStillGetsItsReply) {
  listen();
  SocketClient client(instance_.sock_path);
  client.send_json(request("m", {{"id", 7}}));
  client.shutdown_write();
  const std::uint64_t id = nth_request(1)["reqId"].get<std::uint64_t>();
  // Long enough for the connection thread to see the end of the client's input first.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server::pending_requests(), 1u);
  ASSERT_TRUE(server::respond(id, {{"ok", true}}).first);
  const auto reply = client.read_json();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 7);
  EXPECT_TRUE(client.closed_silently());
}

TEST_F(ControlServer, NoListenerUsesAnIdAndTimeoutsExpire) {
  SocketClient client(instance_.sock_path);
  EXPECT_EQ(client.call(request("m"))["error"]["code"], "js_listener_unavailable");
  const std::uint64_t after_refusal = server::next_request_id().load();
  listen();
  EXPECT_EQ(client.call(request("m", {{"timeoutMs", 50}}))["error"]["code"], "timeout");
  EXPECT_EQ(nth_request(1)["reqId"], after_refusal);
  EXPECT_FALSE(server::respond(after_refusal, {{"ok", true}}).first);
}

TEST_F(ControlServer, NinthPendingRequestIsBusy) {
  listen();
  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<SocketClient>(instance_.sock_path));
    clients.back()->send_json(request("m", {{"id", i}}));
    nth_request(static_cast<std::size_t>(i) + 1);
  }
  const std::uint64_t first = nth_request(1)["reqId"].get<std::uint64_t>();
  SocketClient extra(instance_.sock_path);
  const Json busy = extra.call(request("m"));
  EXPECT_EQ(busy["error"]["code"], "busy");
  EXPECT_EQ(busy["error"]["retryAfterMs"], 200);
  ASSERT_TRUE(server::respond(first, {{"ok", false}, {"error", {{"code", "busy"}}}}).first);
  const Json relayed = clients[0]->read_json().value();
  EXPECT_EQ(relayed["error"]["retryAfterMs"], 200);
  extra.send_json(request("m"));
  EXPECT_EQ(nth_request(9)["reqId"], first + 8);
}

TEST_F(ControlServer, HangUpWhilePendingDropsTheRequest) {
  listen();
  auto client = std::make_unique<SocketClient>(instance_.sock_path);
  client->send_json(request("m"));
  const std::uint64_t id = nth_request(1)["reqId"].get<std::uint64_t>();
  client.reset();
  // The connection thread notices the hang-up within a wait slice.
  const auto limit = std::chrono::steady_clock::now() + 15s;
  while (server::pending_requests() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server::pending_requests(), 0u);
  EXPECT_FALSE(server::respond(id, {{"ok", true}}).first);
}

TEST_F(ControlServer, SixtyFifthConnectionIsClosedUnanswered) {
  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<SocketClient>(instance_.sock_path));
    ASSERT_EQ(clients.back()->call(request("__fast.ping"))["ok"], true) << i;
  }
  SocketClient extra(instance_.sock_path);
  extra.send_json(request("__fast.ping"));
  EXPECT_TRUE(extra.closed_silently());
  clients.pop_back();
  // A slot frees once the closed connection's thread has ended.
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    SocketClient again(instance_.sock_path);
    again.send_json(request("__fast.ping"));
    admitted = again.read_json(5000).has_value();
  }
  EXPECT_TRUE(admitted);
}

TEST_F(ControlServer, PeerOfAnotherUserIsClosedUnanswered) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  const std::string path = instance_.sock_path;
  const pid_t child = ::fork();
  if (child == 0) {
    // Another effective user, but root's file-system identity so the 0700 directory opens.
    ::syscall(SYS_setresuid, 0, 65534, 0);
    ::syscall(SYS_setfsuid, 0);
    SocketClient client(path);
    if (!client.connected()) {
      ::_exit(2);
    }
    client.send_raw("{}\n");
    ::_exit(client.closed_silently() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControlServer, RotateAndStopAndRestart) {
  const std::string old_token = instance_.token;
  auto rotated = server::rotate();
  ASSERT_TRUE(rotated);
  SocketClient client(instance_.sock_path);
  EXPECT_EQ(client.call(request("__fast.ping"))["error"]["code"], "unauthorized");
  std::ifstream meta(instance_.meta_path);
  EXPECT_EQ(Json::parse(meta)["token"], *rotated);
  auto again = server::start({"other", "2", std::string(64, 'f')});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, *rotated);
  EXPECT_EQ(again->sock_path, instance_.sock_path);

  listen();
  client.send_json(request("m", {{"token", *rotated}}));
  const std::uint64_t id = nth_request(1)["reqId"].get<std::uint64_t>();
  ASSERT_TRUE(server::stop());
  EXPECT_EQ(client.read_json().value()["error"]["code"], "control_disabled");
  EXPECT_FALSE(std::filesystem::exists(instance_.sock_path));
  EXPECT_FALSE(std::filesystem::exists(instance_.meta_path));
  EXPECT_FALSE(SocketClient(instance_.sock_path).connected());
  EXPECT_TRUE(server::stop());
  EXPECT_EQ(server::rotate().error().code, "control_disabled");
  EXPECT_EQ(server::update(1).error().code, "control_disabled");

  auto fresh = server::start({"com.example.app", "1.0", std::nullopt});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->token, *rotated);
  SocketClient next(fresh->sock_path);
  next.send_json(request("m", {{"token", fresh->token}}));
  EXPECT_EQ(nth_request(2)["reqId"], id + 1);
}

TEST_F(ControlServer, StopDoesNotWaitForAPeerThatDoesNotRead) {
  listen();
  SocketClient waiting(instance_.sock_path);
  waiting.send_json(request("m"));
  nth_request(1);

  // A peer that asks for a reply larger than a socket can hold and never reads: once the first
  // bytes of that reply reach it, its connection thread is inside a write that cannot finish.
  // No token is needed for that: the reply echoes the id whatever the request.
  SocketClient stuck(instance_.sock_path);
  const std::size_t id_bytes = protocol::kMaxLine - 100;
  ASSERT_TRUE(stuck.send_json({{"id", std::string(id_bytes, 'x')}, {"method", "m"}}));
  int queued = 0;
  const auto limit = std::chrono::steady_clock::now() + 15s;
  while (queued == 0 && std::chrono::steady_clock::now() < limit) {
    ASSERT_EQ(::ioctl(stuck.fd(), FIONREAD, &queued), 0);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(queued, 0);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(server::stop());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(waiting.read_json().value()["error"]["code"], "control_disabled");
  // The stuck writer was let go by the stop, not by its 2-second write timeout (the bound is
  // generous: the stop itself gives such a writer 100 ms).
  EXPECT_LT(took, 1500ms);
  // Its connection is closed with the reply cut short.
  std::size_t received = 0;
  bool newline = false;
  while (true) {
    pollfd p{stuck.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 15000), 1);
    char chunk[65536];
    const ssize_t n = ::recv(stuck.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      break;
    }
    newline = newline || std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr;
    received += static_cast<std::size_t>(n);
  }
  EXPECT_FALSE(newline);
  EXPECT_LT(received, id_bytes);
}

TEST(ControlRequests, QueueHoldsEightAndReplacementWins) {
  framework::testing::Harness h({});
  auto a = h.recording_function();
  auto b = h.recording_function();
  framework::FunctionRef stop_a;
  framework::FunctionRef stop_b;
  std::vector<std::optional<std::string>> answers;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(code_text(requests().send(1, alive)), "js_listener_unavailable");
  h.run_on_engine([&] {
    framework::CallHost host(framework::Context::create(), {});
    stop_a = requests().on_request(a, host);
    // The delivery task cannot run while this job holds the engine thread.
    for (int i = 0; i < 9; ++i) {
      answers.push_back(code_text(requests().send(i, alive)));
    }
    stop_b = requests().on_request(b, host);
  });
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(answers[i], std::nullopt);
  }
  EXPECT_EQ(answers[8], "busy");
  stop_a->call({});
  EXPECT_TRUE(requests().has_listener());
  auto dead = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(code_text(requests().send("dead", dead)), std::nullopt);
  EXPECT_EQ(code_text(requests().send("live", alive)), std::nullopt);
  ASSERT_TRUE(b->wait_for(1));
  EXPECT_EQ(b->json_values(), std::vector<Json>{"live"});
  EXPECT_TRUE(a->json_values().empty());
  stop_b->call({});
  EXPECT_FALSE(requests().has_listener());
  EXPECT_EQ(code_text(requests().send(2, alive)), "js_listener_unavailable");
}

TEST(ControlProtocol, ParsesFixtureLines) {
  auto read = [](const char* name) {
    std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/control_lines/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto ping = std::get<protocol::Request>(protocol::parse_line(read("ping.json")));
  EXPECT_EQ(ping.token, std::string(64, 'a'));
  EXPECT_EQ(protocol::method_of(ping), "__fast.ping");
  EXPECT_EQ(protocol::timeout_of(ping), 5000u);
  EXPECT_EQ(ping.params, Json::object());
  auto forward = std::get<protocol::Request>(protocol::parse_line(read("forward.json")));
  EXPECT_EQ(forward.id, "a");
  EXPECT_EQ(forward.actor, "cli");
  EXPECT_EQ(protocol::timeout_of(forward), 50u);
  auto array = std::get<protocol::Request>(protocol::parse_line(read("array.json")));
  EXPECT_FALSE(array.token);
  EXPECT_EQ(std::get<std::string>(protocol::parse_line(read("broken.json"))), "invalid_params");
  auto fraction = std::get<protocol::Request>(protocol::parse_line(read("fraction.json")));
  EXPECT_EQ(protocol::timeout_of(fraction), std::nullopt);
  EXPECT_EQ(protocol::normalize(Json::parse(read("reply_ok.json"))),
            (Json{{"ok", true}, {"data", {{"done", true}}}}));
  EXPECT_EQ(protocol::normalize(Json::parse(read("reply_error.json")))["error"]["retryAfterMs"], 5);
}

TEST(ControlProtocol, NormalizesJavaScriptReplies) {
  struct Case {
    const char* name;
    Json payload;
    Json expected;
  } cases[] = {
      {"ok without data", {{"ok", true}, {"extra", 1}}, {{"ok", true}, {"data", nullptr}}},
      {"unknown code",
       {{"ok", false}, {"error", {{"code", "nope"}, {"message", "m"}}}},
       protocol::failure("internal_error")},
      {"busy default retry",
       {{"ok", false}, {"error", {{"code", "busy"}}}},
       protocol::failure("busy")},
      {"message and retry kept",
       {{"ok", false}, {"error", {{"code", "timeout"}, {"message", "slow"}, {"retryAfterMs", 5}}}},
       {{"ok", false}, {"error", {{"code", "timeout"}, {"message", "slow"}, {"retryAfterMs", 5}}}}},
      {"negative retry dropped",
       {{"ok", false}, {"error", {{"code", "stale_ref"}, {"retryAfterMs", -1}}}},
       protocol::failure("stale_ref")},
      {"ok as text", {{"ok", "true"}}, protocol::failure("internal_error")},
      {"not an object", 5, protocol::failure("internal_error")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocol::normalize(c.payload), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::control
