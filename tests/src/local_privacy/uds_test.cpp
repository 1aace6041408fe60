// udsRequest and the event streams through LocalPrivacyNative against a real server on a
// Unix-domain socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "tests/src/local_privacy/event_log.hpp"
#include "tests/src/local_privacy/raw_uds_server.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;
using framework::Value;
using testing::RawUdsServer;

constexpr const char* kClass = "LocalPrivacyNative";

std::string response(const std::string& head_lines, const std::string& body) {
  return "HTTP/1.1 " + head_lines + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Answers by the request target.
void serve(RawUdsServer& server, int fd, const std::string& request) {
  auto target = request.substr(0, request.find("\r\n"));
  auto send = [fd](const std::string& text) { RawUdsServer::send_text(fd, text); };
  if (target.find("/api/text") != std::string::npos) {
    send(response("200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Rep: 1\r\nx-rep: 2",
                  "héllo"));
  } else if (target.find("/api/octet") != std::string::npos) {
    send(response("200 OK\r\nContent-Type: application/octet-stream", "\x01\x02"));
  } else if (target.find("/api/capital") != std::string::npos) {
    send(response("200 OK\r\nContent-Type: Text/plain", "ab"));
  } else if (target.find("/api/v1/attachments/") != std::string::npos) {
    send(response("200 OK\r\nContent-Type: application/json", "{}"));
  } else if (target.find("/api/disposition") != std::string::npos) {
    send(response("200 OK\r\nContent-Disposition: attachment", "{}"));
  } else if (target.find("/api/missing") != std::string::npos) {
    send(response("404 Not Found\r\nContent-Type: application/json", "{\"error\":1}"));
  } else if (target.find("/api/chunked") != std::string::npos) {
    send(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\n"
        "abcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n");
  } else if (target.find("/api/badtext") != std::string::npos) {
    send(response("200 OK\r\nContent-Type: text/plain", "\xff"));
  } else if (target.find("/api/silent") != std::string::npos) {
    server.wait_client_close(fd);
  } else if (target.find("/api/events") != std::string::npos) {
    send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
        "data: a\r\ndata: b\n\nid: 7\nevent: tick\ndata: x\n\n: comment\nretry: 5\ndata: y\n\n"
        "data: never dispatched\n");
  } else if (target.find("/api/slow") != std::string::npos) {
    send("HTTP/1.1 200 OK\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
      send(": keepalive\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // server pacing
    }
    send("data: late\n\n");
  } else if (target.find("/api/stall") != std::string::npos) {
    send("HTTP/1.1 200 OK\r\n\r\n");
    server.wait_client_close(fd);
  } else if (target.find("/api/hold") != std::string::npos) {
    send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\ndata: h\n\n\r\n");
    server.wait_client_close(fd);
  } else if (target.find("/api/denied") != std::string::npos) {
    send(response("401 Unauthorized", "no \xff token"));
  }
}

class Uds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_TRUE(log_.registered());
  }
  void TearDown() override { call("udsCloseAll", {}); }

  framework::Settled call(const std::string& fn, std::vector<Value> args) {
    return h_.call(kClass, fn, std::move(args), std::chrono::seconds(20));
  }
  Json req(const std::string& path, Json extra = Json::object()) {
    Json r = {{"socketPath", socket_.string()}, {"method", "GET"}, {"path", path}};
    r.update(extra);
    return r;
  }
  base::Result<Json> request(const Json& r) {
    auto out = call("udsRequest", {Value::from_json(r)});
    if (!out) {
      return base::fail(base::Error{out.error().message});
    }
    return out->to_json();
  }
  Json stream(const std::string& id, const std::string& path, Json extra = Json::object()) {
    Json r = {
        {"socketPath", socket_.string()}, {"path", path}, {"streamId", id}, {"bearerToken", "tok"}};
    r.update(extra);
    return r;
  }
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    for (auto& e : log_.of("streamId", id)) {
      out.push_back(e["kind"]);
    }
    return out;
  }
  std::string closed_reason(const std::string& id) {
    auto closed = log_.wait("streamId", id, "sseClosed");
    return closed ? (*closed)["reason"].get<std::string>() : "none";
  }

  testing::TempDir tmp_;
  std::filesystem::path socket_ = tmp_.path() / "api.sock";
  RawUdsServer server_{socket_, serve};
  framework::testing::Harness h_{testing::local_privacy_set()};
  testing::EventLog log_{h_};
};

TEST_F(Uds, RequestSendsTheFilteredHeadAndReadsATextBody) {
  auto r = request(
      req("/api/text", {{"method", "POST"},
                        {"query", {{"b", 2}, {"a", "x y"}}},
                        {"headers", {{"Content-Type", "application/json"}, {"Cookie", "c"}}},
                        {"body", {{"k", "v"}}}}));
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(*r, (Json{{"status", 200},
                      {"headers",
                       {{"content-type", "text/plain; charset=utf-8"},
                        {"x-rep", "2"},
                        {"content-length", "6"}}},
                      {"body", "héllo"},
                      {"isBase64", false},
                      {"contentType", "text/plain; charset=utf-8"}}));
  auto seen = server_.requests().back();
  EXPECT_THAT(seen, ::testing::StartsWith("POST /api/text?a=x%20y&b=2 HTTP/1.1\r\n"));
  EXPECT_THAT(seen, ::testing::HasSubstr("\r\nHost: localhost\r\n"));
  EXPECT_THAT(seen, ::testing::HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(seen, ::testing::HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("Cookie")));
  EXPECT_THAT(seen, ::testing::EndsWith("\r\nContent-Length: 9\r\n"
                                        "Content-Type: application/json\r\n\r\n{\"k\":\"v\"}"));
}

TEST_F(Uds, BodyFormByHeadersAndPath) {
  struct Case {
    const char* path;
    int status;
    std::string body;
    bool base64;
  };
  const Case cases[] = {
      {"/api/octet", 200, "AQI=", true},
      {"/api/capital", 200, "YWI=", true},
      {"/api/v1/attachments/x", 200, "e30=", true},
      {"/api/disposition", 200, "e30=", true},
      {"/api/missing", 404, "{\"error\":1}", false},
      {"/api/chunked", 200, "abcdefghijklmnopqrstuvwxyz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = request(req(c.path));
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ((*r)["status"], c.status);
    EXPECT_EQ((*r)["body"], c.body);
    EXPECT_EQ((*r)["isBase64"], c.base64);
  }
}

TEST_F(Uds, EveryRequestFailureIsUdsUnavailable) {
  struct Case {
    const char* name;
    Json r;
  };
  const Case cases[] = {
      {"no socket",
       {{"socketPath", (tmp_.path() / "none.sock").string()},
        {"method", "GET"},
        {"path", "/api/x"}}},
      {"bad path", req("/api/a.b")},
      {"PUT", req("/api/text", {{"method", "PUT"}})},
      {"text body not UTF-8", req("/api/badtext")},
      {"read timeout", req("/api/silent", {{"timeoutMs", 200}})},
      {"header with line feed", req("/api/text", {{"headers", {{"Accept", "a\r\nX: 1"}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "uds_unavailable");
  }
}

TEST_F(Uds, StreamDeliversEventsThenEof) {
  ASSERT_TRUE(call("udsSubscribe",
                   {Value::from_json(stream("s1", "/api/events", {{"lastEventId", "6"}}))}));
  EXPECT_EQ(closed_reason("s1"), "eof");
  std::vector<Json> events;
  for (auto& e : log_.of("streamId", "s1")) {
    if (e["kind"] == "sseEvent") {
      events.push_back({e["id"], e["event"], e["data"]});
    }
  }
  EXPECT_EQ(events, (std::vector<Json>{
                        {"", "message", "a\nb"}, {"7", "tick", "x"}, {"7", "message", "y"}}));
  EXPECT_EQ(kinds("s1").front(), "sseOpen");
  auto seen = server_.requests().back();
  EXPECT_THAT(seen, ::testing::StartsWith("GET /api/events HTTP/1.1\r\n"));
  EXPECT_THAT(seen, ::testing::HasSubstr("\r\nAuthorization: Bearer tok\r\n"));
  EXPECT_THAT(seen, ::testing::HasSubstr("\r\nAccept: text/event-stream\r\n"));
  EXPECT_THAT(seen, ::testing::HasSubstr("\r\nLast-Event-ID: 6\r\n"));
}

TEST_F(Uds, StreamFailuresArriveAsEvents) {
  ASSERT_TRUE(call("udsSubscribe", {Value::from_json(stream("denied", "/api/denied"))}));
  ASSERT_TRUE(call("udsSubscribe", {Value::from_json(stream("no-token", "/api/events",
                                                            {{"bearerToken", nullptr}}))}));
  Json nobody = stream("nobody", "/api/events");
  nobody["socketPath"] = (tmp_.path() / "none.sock").string();
  ASSERT_TRUE(call("udsSubscribe", {Value::from_json(nobody)}));
  ASSERT_TRUE(call("udsSubscribe",
                   {Value::from_json(stream("stall", "/api/stall", {{"timeoutMs", 200}}))}));

  EXPECT_EQ(closed_reason("denied"), "eof");
  auto error = log_.wait("streamId", "denied", "sseError");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["status"], 401);
  EXPECT_EQ((*error)["body"], "no \xEF\xBF\xBD token");
  EXPECT_EQ(closed_reason("no-token"), "disconnected");
  EXPECT_EQ(kinds("no-token"), std::vector<std::string>{"sseClosed"});
  EXPECT_EQ(closed_reason("nobody"), "disconnected");
  EXPECT_EQ(closed_reason("stall"), "disconnected");
  EXPECT_EQ(kinds("stall"), (std::vector<std::string>{"sseOpen", "sseClosed"}));
}

TEST_F(Uds, CommentsKeepTheReadTimeoutFromExpiring) {
  ASSERT_TRUE(
      call("udsSubscribe", {Value::from_json(stream("slow", "/api/slow", {{"timeoutMs", 400}}))}));
  EXPECT_EQ(closed_reason("slow"), "eof");
  EXPECT_EQ(kinds("slow"), (std::vector<std::string>{"sseOpen", "sseEvent", "sseClosed"}));
}

TEST_F(Uds, UnsubscribeCancelsAndFreesTheIdentifier) {
  EXPECT_EQ(call("udsSubscribe", {Value::from_json(stream("", "/api/hold"))}).error().message,
            "invalid_stream");
  ASSERT_TRUE(call("udsSubscribe", {Value::from_json(stream("h", "/api/hold"))}));
  ASSERT_TRUE(log_.wait("streamId", "h", "sseEvent"));
  EXPECT_EQ(call("udsSubscribe", {Value::from_json(stream("h", "/api/hold"))}).error().message,
            "duplicate_stream");
  ASSERT_TRUE(call("udsUnsubscribe", {Value("h")}));
  ASSERT_TRUE(call("udsUnsubscribe", {Value("never")}));
  ASSERT_TRUE(call("udsSubscribe", {Value::from_json(stream("h", "/api/events"))}));  // at once
  // The replacement stream runs to its own end. The old thread's close may come before or
  // after it: events of two streams interleave freely, even under one identifier.
  auto until_two = [&] {
    for (int i = 0; i < 200; ++i) {
      auto k = kinds("h");
      if (std::count(k.begin(), k.end(), "sseClosed") == 2) {
        return true;
      }
      log_.wait("streamId", "__none__", "x", std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(until_two());
  std::multiset<std::string> reasons;
  for (auto& e : log_.of("streamId", "h")) {
    if (e["kind"] == "sseClosed") {
      reasons.insert(e["reason"].get<std::string>());
    }
  }
  EXPECT_EQ(reasons, (std::multiset<std::string>{"cancelled", "eof"}));

  ASSERT_TRUE(call("udsSubscribe", {Value::from_json(stream("a", "/api/hold"))}));
  ASSERT_TRUE(call("udsSubscribe", {Value::from_json(stream("b", "/api/hold"))}));
  ASSERT_TRUE(log_.wait("streamId", "a", "sseEvent"));
  ASSERT_TRUE(log_.wait("streamId", "b", "sseEvent"));
  ASSERT_TRUE(call("udsCloseAll", {}));
  EXPECT_EQ(closed_reason("a"), "cancelled");
  EXPECT_EQ(closed_reason("b"), "cancelled");
}

}  // namespace
}  // namespace quillmere::local_privacy
