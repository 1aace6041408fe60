// The byte-level readers of the Unix-socket client and the request rules, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "src/local_privacy/http_response.hpp"
#include "src/local_privacy/sse.hpp"
#include "src/local_privacy/storage.hpp"
#include "src/local_privacy/uds_http.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;

// A source that hands out `text` in pieces of at most `step` bytes, like a slow socket.
ReadFn string_source(std::string text, std::size_t step = 3) {
  auto pos = std::make_shared<std::size_t>(0);
  return
      [text = std::move(text), pos, step](char* out, std::size_t n) -> base::Result<std::size_t> {
        std::size_t take = std::min({n, step, text.size() - *pos});
        std::memcpy(out, text.data() + *pos, take);
        *pos += take;
        return take;
      };
}

// Head and whole body of a raw response, or the error code.
std::string parse(const std::string& raw) {
  BufferedReader in(string_source(raw));
  auto head = read_head(in);
  if (!head) {
    return "error:" + head.error().code;
  }
  auto body = Body::open(*head, in);
  if (!body) {
    return "error:" + body.error().code;
  }
  auto bytes = read_body(*body, 1 << 20);
  if (!bytes) {
    return "error:" + bytes.error().code;
  }
  return std::to_string(head->status) + "|" + *bytes;
}

std::string fixture(const std::string& name, const std::string& dir = "http") {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/local_privacy/" + dir + "/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HttpResponse, FramingsAndErrors) {
  struct Case {
    const char* name;
    std::string raw;
    std::string expected;
  };
  const std::string long_line(kHeadLineLimit, 'x');
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 128; ++i) {
    many_headers += "h" + std::to_string(i) + ": v\r\n";
  }
  const Case cases[] = {
      {"counted", fixture("counted.txt"), "404|gone"},
      {"chunk extension", fixture("chunked_extension.txt"), "200|abcdefghijklmnopqrstuvwxyz!"},
      {"until eof", "HTTP/1.0 200 OK\n\nrest of it", "200|rest of it"},
      {"plus sign status", "HTTP/1.1 +201 x\r\nContent-Length: 0\r\n\r\n", "201|"},
      {"chunked is case-insensitive",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
       "1\r\nz\r\n0\r\n\r\n",
       "200|z"},
      {"other transfer coding ignored",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n"
       "Content-Length: 2\r\n\r\nok",
       "200|ok"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", "error:bad_response"},
      {"status above 16 bits", "HTTP/1.1 65536 OK\r\n\r\n", "error:bad_response"},
      {"no status", "HTTP/1.1\r\n\r\n", "error:bad_response"},
      {"empty response", "", "error:bad_response"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "error:bad_response"},
      {"128 header lines", many_headers + "\r\n", "error:bad_response"},
      {"line at the limit", "HTTP/1.1 200 OK\r\nx: " + long_line + "\r\n\r\n",
       "error:bad_response"},
      {"headers cut short", "HTTP/1.1 200 OK\r\nA: b\r\n", "error:bad_response"},
      {"bad content-length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "error:bad_response"},
      {"counted body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
       "error:bad_response"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "error:bad_response"},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n",
       "error:bad_response"},
      {"chunk without terminator",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nab\r\n0\r\n\r\n",
       "error:bad_response"},
      {"header not UTF-8", "HTTP/1.1 200 OK\r\nA: \xff\r\n\r\n", "error:bad_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.raw), c.expected);
  }
}

TEST(HttpResponse, HeadersAreLowerCasedTrimmedAndLastWins) {
  BufferedReader in(
      string_source("HTTP/1.1 200 OK\r\n  X-One :  a \r\nx-one: b\r\nEmpty:\r\n\r\n"));
  auto head = read_head(in);
  ASSERT_TRUE(head) << head.error().code;
  EXPECT_EQ(head->headers, (std::map<std::string, std::string>{{"x-one", "b"}, {"empty", ""}}));
}

TEST(HttpResponse, BodyLimitIsExact) {
  BufferedReader in(string_source("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", 8192));
  auto head = read_head(in);
  auto body = Body::open(*head, in);
  ASSERT_TRUE(body);
  EXPECT_EQ(read_body(*body, 4).error().code, "too_large");
}

// Feeds lines and returns the dispatched events.
std::vector<SseEvent> feed(const std::vector<std::string>& lines) {
  SseParser parser;
  std::vector<SseEvent> out;
  for (const auto& line : lines) {
    SseEvent event;
    auto dispatched = parser.line(line, event);
    EXPECT_TRUE(dispatched);
    if (dispatched && *dispatched) {
      out.push_back(event);
    }
  }
  return out;
}

TEST(SseParser, FieldRules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<SseEvent> expected;
  };
  const Case cases[] = {
      {"multi-line data", {"data: a", "data: b", ""}, {{"", "message", "a\nb"}}},
      {"id persists",
       {"id: 7", "data: x", "", "data: y", ""},
       {{"7", "message", "x"}, {"7", "message", "y"}}},
      {"empty id clears",
       {"id: 7", "data: x", "", "id", "data: y", ""},
       {{"7", "message", "x"}, {"", "message", "y"}}},
      {"id with NUL ignored", {"id: 1", {"id: a\0b", 8}, "data: x", ""}, {{"1", "message", "x"}}},
      {"event type, then reset",
       {"event: tick", "data:1", "", "data:2", ""},
       {{"", "tick", "1"}, {"", "message", "2"}}},
      {"only one space removed", {"data:  two", ""}, {{"", "message", " two"}}},
      {"comments and retry ignored",
       {": keepalive", "retry: 10", "data", ""},
       {{"", "message", ""}}},
      {"no data, no event", {"event: x", "", ""}, {}},
      {"no closing blank line", {"data: lost"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.lines), c.expected);
  }
}

// The stream fixture read as the stream thread reads it: bounded lines, CR/LF stripped.
TEST(SseParser, FixtureStream) {
  BufferedReader in(string_source(fixture("events.txt", "sse")));
  SseParser parser;
  std::vector<SseEvent> events;
  for (;;) {
    auto line = in.read_until_lf(kSseLineLimit);
    ASSERT_TRUE(line);
    if (line->empty() || line->back() != '\n') {
      break;  // the unterminated last line is not processed
    }
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) {
      line->pop_back();
    }
    SseEvent event;
    if (*parser.line(*line, event)) {
      events.push_back(event);
    }
  }
  EXPECT_EQ(events, (std::vector<SseEvent>{
                        {"", "message", "a\nb"}, {"7", "tick", "x"}, {"7", "message", "y"}}));
}

TEST(SseParser, DataLimit) {
  SseParser parser;
  SseEvent event;
  std::string half(kSseDataLimit / 2, 'a');
  ASSERT_TRUE(parser.line("data:" + half, event));
  ASSERT_TRUE(parser.line("data:" + half, event));  // exactly at the limit
  EXPECT_EQ(parser.line("data:", event).error().code, "too_large");
}

std::string target(const Json& req, bool stream = false) {
  auto prepared = prepare_request(req, stream);
  if (!prepared) {
    return "error";
  }
  auto line_end = prepared->head.find("\r\n");
  return prepared->head.substr(0, line_end);
}

TEST(PrepareRequest, PathMethodAndQueryRules) {
  struct Case {
    const char* name;
    Json patch;
    std::string expected;
  };
  const Case cases[] = {
      {"bare prefix", {{"path", "/api/"}}, "GET /api/ HTTP/1.1"},
      {"four bytes", {{"path", "/api"}}, "error"},
      {"question mark", {{"path", "/api/a?b"}}, "error"},
      {"dot", {{"path", "/api/a.b"}}, "error"},
      {"percent", {{"path", "/api/a%20"}}, "error"},
      {"fifth byte not a slash", {{"path", "/apix/a"}}, "error"},
      {"lower-case method", {{"method", "get"}}, "error"},
      {"PUT", {{"method", "PUT"}}, "error"},
      {"DELETE", {{"method", "DELETE"}}, "DELETE /api/v1/x HTTP/1.1"},
      {"query order and encoding",
       {{"query", {{"b", 2}, {"a", "x y"}}}},
       "GET /api/v1/x?a=x%20y&b=2 HTTP/1.1"},
      {"query multibyte and bool",
       {{"query", {{"k~", "é"}, {"t", true}}}},
       "GET /api/v1/x?k~=%C3%A9&t=true HTTP/1.1"},
      {"empty query", {{"query", Json::object()}}, "GET /api/v1/x HTTP/1.1"},
      {"null query", {{"query", nullptr}}, "GET /api/v1/x HTTP/1.1"},
      {"query value null", {{"query", {{"a", nullptr}}}}, "error"},
      {"query not an object", {{"query", "a=b"}}, "error"},
      {"relative socket", {{"socketPath", "s.sock"}}, "error"},
      {"headers null", {{"headers", nullptr}}, "error"},
      {"header value not a string", {{"headers", {{"Accept", 1}}}}, "error"},
      {"header value with line feed", {{"headers", {{"Accept", "a\nX-Evil: 1"}}}}, "error"},
      {"header value with C1 control", {{"headers", {{"Accept", "a\xc2\x85"}}}}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json req = {{"socketPath", "/tmp/s.sock"}, {"method", "GET"}, {"path", "/api/v1/x"}};
    req.update(c.patch);
    EXPECT_EQ(target(req), c.expected);
  }
}

TEST(PrepareRequest, HeadersAndBody) {
  Json req = {{"socketPath", "/tmp/s"},
              {"method", "POST"},
              {"path", "/api/x"},
              {"headers", {{"Content-Type", "application/json"}, {"Cookie", "dropped"}}},
              {"bearerToken", "not used"},
              {"body", {{"a", 1}}}};
  auto prepared = prepare_request(req, false);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->head,
            "POST /api/x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            "Content-Length: 7\r\nContent-Type: application/json\r\n");
  EXPECT_EQ(prepared->body, "{\"a\":1}");
  EXPECT_EQ(prepared->timeout.count(), 15000);
}

TEST(PrepareRequest, StreamForm) {
  Json req = {{"socketPath", "/tmp/s"},
              {"path", "/api/events"},
              {"method", "PUT"},
              {"bearerToken", "t0k"},
              {"lastEventId", "9"},
              {"timeoutMs", 0},
              {"headers", {{"Accept", "ignored"}}}};
  auto prepared = prepare_request(req, true);
  ASSERT_TRUE(prepared);
  EXPECT_NE(prepared->head.find("GET /api/events HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(prepared->head.find("Authorization: Bearer t0k\r\n"), std::string::npos);
  EXPECT_NE(prepared->head.find("Accept: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(prepared->head.find("Last-Event-ID: 9\r\n"), std::string::npos);
  EXPECT_EQ(prepared->timeout.count(), 1);
  req.erase("bearerToken");
  EXPECT_FALSE(prepare_request(req, true));
}

TEST(PrepareRequest, TimeoutClamp) {
  struct Case {
    Json value;
    long expected;
  };
  const Case cases[] = {{500, 500}, {999999, 120000}, {-1, 15000}, {1.5, 15000}, {"9", 15000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Json req = {
        {"socketPath", "/s"}, {"method", "GET"}, {"path", "/api/x"}, {"timeoutMs", c.value}};
    EXPECT_EQ(prepare_request(req, false)->timeout.count(), c.expected);
  }
}

TEST(StoragePlan, SectionAndScopeRules) {
  const std::string scope(24, 'a');
  struct Case {
    const char* name;
    Json req;
    std::string expected;  // relative directory / file, or the error code
  };
  const Case cases[] = {
      {"vault needs no hash", {{"section", "vault"}}, "/local-privacy-dev-vault.json"},
      {"meta", {{"section", "meta"}, {"hash", scope}}, "local-privacy-meta/" + scope + ".json"},
      {"llm upper case kept",
       {{"section", "llm"}, {"hash", std::string(24, 'F')}},
       "local-privacy-llm/" + std::string(24, 'F') + ".json"},
      {"home", {{"section", "home"}, {"hash", scope}}, "privacy/" + scope + "/"},
      {"23 digits", {{"section", "meta"}, {"hash", std::string(23, 'a')}}, "invalid_scope"},
      {"25 digits", {{"section", "meta"}, {"hash", std::string(25, 'a')}}, "invalid_scope"},
      {"not hex", {{"section", "meta"}, {"hash", std::string(23, 'a') + "g"}}, "invalid_scope"},
      {"hash not a string", {{"section", "meta"}, {"hash", 5}}, "invalid_scope"},
      {"unknown section, bad scope", {{"section", "x"}, {"hash", "1"}}, "invalid_scope"},
      {"unknown section, good scope", {{"section", "x"}, {"hash", scope}}, "bad_section"},
      {"section not a string", {{"section", 1}}, "bad_section"},
      {"not an object", Json::array(), "bad_section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_storage(c.req);
    EXPECT_EQ(plan ? plan->relative.string() + "/" + plan->file : plan.error().code, c.expected);
  }
}

TEST(StoragePlan, Fixtures) {
  struct Case {
    const char* file;
    std::string expected;
  };
  const Case cases[] = {{"vault_write.json", "ok"},
                        {"meta_read.json", "ok"},
                        {"home_short_scope.json", "invalid_scope"},
                        {"llm_null_value.json", "ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto req = base::parse_json_strict(fixture(c.file, "storage"));
    ASSERT_TRUE(req);
    auto plan = plan_storage(*req);
    EXPECT_EQ(plan ? "ok" : plan.error().code, c.expected);
  }
}

}  // namespace
}  // namespace quillmere::local_privacy
