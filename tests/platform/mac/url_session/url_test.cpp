// URL values and request fields.
#include "platform/mac/url_session/url.hpp"

#include <gtest/gtest.h>

#include "platform/mac/url_session/internal/response_head.hpp"
#include "platform/mac/url_session/request.hpp"

namespace mac::url {
namespace {

TEST(Url, Components) {
  auto u = Url::parse("https://Us%65r:p%40ss@Files.Example.com:8443/a%20b/c?q=1&r#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "Files.Example.com");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->user(), "User");
  EXPECT_EQ(u->password(), "p@ss");
  EXPECT_EQ(u->path(), "/a b/c");
  EXPECT_EQ(u->percent_encoded_path(), "/a%20b/c");
  EXPECT_EQ(u->query(), "q=1&r");
  EXPECT_EQ(u->fragment(), "frag");

  auto bare = Url::parse("HTTP://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme(), "HTTP");
  EXPECT_EQ(bare->path(), "");
  EXPECT_FALSE(bare->port());
  EXPECT_FALSE(bare->user());
  EXPECT_FALSE(bare->query());
  EXPECT_FALSE(bare->fragment());

  auto empty_parts = Url::parse("https://h:/?#");
  ASSERT_TRUE(empty_parts);
  EXPECT_FALSE(empty_parts->port());
  EXPECT_EQ(empty_parts->path(), "/");
  EXPECT_EQ(empty_parts->query(), "");
  EXPECT_EQ(empty_parts->fragment(), "");

  auto v6 = Url::parse("http://[::1]:8080/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->port(), 8080);

  auto no_host = Url::parse("https:///path");
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(no_host->host());
  auto opaque = Url::parse("mailto:a@b");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host());
  EXPECT_EQ(opaque->path(), "a@b");
}

TEST(Url, Refusals) {
  for (const char* text :
       {"", "no-scheme", "1http://h/", "ht tp://h/", "https://h/a b", "https://h/a\\b",
        "https://h/%zz", "https://h/%4", "https://h:65536/", "https://h:12a/", "https://a@b@c/",
        "https://[::1/", "https://[::1]x/", "https://h/\x7f", "https://h\xC3\xA9/", "https://h/\"",
        "https://h/<x>", "https://h/{}", "https://h/a[1]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text));
  }
}

TEST(Request, HeaderFields) {
  Request r(*Url::parse("https://h/"));
  EXPECT_TRUE(r.set_value("1", "X-A"));
  EXPECT_TRUE(r.set_value("2", "x-a"));
  EXPECT_EQ(r.value_for("X-A"), "2");
  EXPECT_EQ(r.headers().size(), 1u);
  EXPECT_FALSE(r.set_value("v\r\nInjected: 1", "X-B"));
  EXPECT_FALSE(r.set_value("v", "X B"));
  EXPECT_FALSE(r.set_value("v", ""));
  EXPECT_FALSE(r.value_for("X-B"));
  EXPECT_TRUE(r.should_handle_cookies());
  EXPECT_EQ(r.method(), "GET");

  Response response{*Url::parse("https://h/"), 200, {{"Set-Cookie", "a"}, {"set-cookie", "b"}}};
  EXPECT_EQ(response.value_for("SET-COOKIE"), "a, b");
  EXPECT_FALSE(response.value_for("Location"));
}

TEST(ResponseHead, Blocks) {
  struct Case {
    const char* name;
    std::vector<std::string_view> lines;
    int status;
    HeaderList headers;
    bool complete;
  };
  const Case cases[] = {
      {"plain",
       {"HTTP/1.1 200 OK\r\n", "Content-Length:  5 \r\n", "X-A:b:c\r\n", "\r\n"},
       200,
       {{"Content-Length", "5"}, {"X-A", "b:c"}},
       true},
      {"interim block dropped",
       {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n",
        "\r\n"},
       404,
       {},
       true},
      {"http/2 status line",
       {"HTTP/2 302\r\n", "location: /x\r\n", "\r\n"},
       302,
       {{"location", "/x"}},
       true},
      {"trailers ignored", {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Trailer: 1\r\n"}, 200, {}, true},
      {"bad status", {"HTTP/1.1 2x0 OK\r\n", "\r\n"}, 0, {}, false},
      {"short status", {"HTTP/1.1 20\r\n", "\r\n"}, 0, {}, false},
      {"no colon", {"HTTP/1.1 200 OK\r\n", "garbage\r\n"}, 200, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResponseHead head;
    for (auto line : c.lines) {
      head.feed(line);
    }
    EXPECT_EQ(head.status(), c.status);
    EXPECT_EQ(head.headers(), c.headers);
    EXPECT_EQ(head.complete(), c.complete);
  }
  const Url u = *Url::parse("https://h/");
  for (const auto& [text, expected] :
       std::vector<std::pair<std::string, std::int64_t>>{{"0", 0},
                                                         {"123", 123},
                                                         {"", -1},
                                                         {"-1", -1},
                                                         {"1x", -1},
                                                         {"99999999999999999999", -1}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(internal::content_length(Response{u, 200, {{"content-length", text}}}), expected);
  }
  EXPECT_EQ(internal::content_length(Response{u, 200, {}}), -1);
}

}  // namespace
}  // namespace mac::url
