// The URL, header and request rules of the offline area.
#include <gtest/gtest.h>

#include "src/offline/download.hpp"
#include "src/offline/headers.hpp"
#include "src/offline/url_rule.hpp"

namespace quillmere::offline {
namespace {

TEST(UrlRule, Table) {
  struct Case {
    const char* url;
    bool loopback;
    bool ok;
  };
  const Case cases[] = {
      {"https://files.example.com/a.pdf", false, true},
      {"https://files.example.com", false, true},
      {"https://files.example.com:8443/a?b#c", false, true},
      {"https://h\xC3\xA9.example/x", false, true},  // non-ASCII letters are not the rule's concern
      {"HTTPS://files.example.com/a", false, false},
      {"Https://files.example.com/a", false, false},
      {"https://user@files.example.com/a", false, false},
      {"https://files%2eexample.com/a", false, false},
      {"https:///a.pdf", false, false},
      {"https://", false, false},
      {"https://files.example.com/a b", false, false},
      {"https://files.example.com\\a", false, false},
      {"https://files.example.com/\t", false, false},
      {"https://files.example.com/\x7f", false, false},
      {"https://files.example.com/\xC2\x85", false, false},  // U+0085
      {"https://files.example.com/\xFF", false, false},      // not UTF-8
      {"ftp://files.example.com/a", false, false},
      {"files.example.com/a", false, false},
      {"http://files.example.com/a", true, false},
      {"http://localhost/a", false, false},
      {"http://localhost/a", true, true},
      {"http://localhost:8080/a", true, true},
      {"http://127.0.0.1:1/a", true, true},
      {"http://127.0.0.1", true, true},
      {"http://LOCALHOST/a", true, false},
      {"http://[::1]:80/a", true, false},
      {"http://127.0.0.2/a", true, false},
      {"http://localhost.example.com/a", true, false},
      {"https://a/p?x@y", false, true},  // "@" after the authority is path data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(valid_url(c.url, c.loopback), c.ok);
  }
}

TEST(HeaderRule, AcceptsAndKeepsSpelling) {
  auto none = headers(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = headers("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto map = headers(R"({"X-Trace_Id":"a b","Authorization":"Bearer t","accept":""})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map,
            (HeaderMap{{"Authorization", "Bearer t"}, {"X-Trace_Id", "a b"}, {"accept", ""}}));

  std::string many = "{";
  for (int i = 0; i < 32; ++i) {
    many += (i ? "," : "") + std::string("\"h") + std::to_string(i) + "\":\"v\"";
  }
  EXPECT_TRUE(headers(many + "}")) << "32 entries are allowed";
  EXPECT_FALSE(headers(many + ",\"h32\":\"v\"}")) << "33 are not";

  const std::string long_name(80, 'n');
  EXPECT_TRUE(headers("{\"" + long_name + "\":\"v\"}"));
  EXPECT_TRUE(headers("{\"a\":\"" + std::string(8192, 'v') + "\"}"));
}

TEST(HeaderRule, Refusals) {
  const std::string cases[] = {
      "[]",
      "\"x\"",
      "not json",
      R"({"a":1})",
      R"({"a":null})",
      R"({"a":["v"]})",
      R"({"":"v"})",
      R"({"a b":"v"})",
      R"({"a:b":"v"})",
      R"({"Content-Length":"1"})",
      R"({"CONTENT-LENGTH":"1"})",
      R"({"host":"x"})",
      R"({"Connection":"close"})",
      R"({"Transfer-Encoding":"chunked"})",
      R"({"Proxy-Authorization":"x"})",
      R"({"a":"x\ty"})",
      R"({"a":"x\r\nInjected: 1"})",
      R"({"a":"\u0085"})",
      R"({"a":"1","a":"2"})",
      "{\"" + std::string(81, 'n') + "\":\"v\"}",
      "{\"a\":\"" + std::string(8193, 'v') + "\"}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    auto r = headers(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bad_headers");
  }
}

base::Json valid_request() {
  return {{"downloadId", "d1"},
          {"url", "https://files.example.com/a.pdf"},
          {"destPath", "${dataDir}/offline/a.pdf"},
          {"maxBytes", 1000}};
}

TEST(DownloadRequest, ObjectAndArrayForms) {
  const std::filesystem::path data_dir = ::testing::TempDir() + "offline-request-data";
  auto object = validate_download(valid_request(), data_dir);
  ASSERT_TRUE(object) << object.error().code;
  EXPECT_EQ(object->destination, data_dir.string() + "/offline/a.pdf");
  EXPECT_FALSE(object->login_url);
  EXPECT_FALSE(object->allow_loopback_http);

  const base::Json array = {"d1",
                            "http://127.0.0.1:9/a",
                            "http://localhost/auth/webview-enter",
                            "${dataDir}/offline/a.pdf",
                            2147483648ull,
                            std::string(64, 'A'),
                            R"({"Authorization":"x"})",
                            true};
  auto full = validate_download(array, data_dir);
  ASSERT_TRUE(full) << full.error().code;
  EXPECT_EQ(full->login_url, "http://localhost/auth/webview-enter");
  EXPECT_EQ(full->max_bytes, 2147483648ull);
  EXPECT_EQ(full->headers.at("Authorization"), "x");
  EXPECT_TRUE(full->allow_loopback_http);

  base::Json nulls = valid_request();
  nulls["loginUrl"] = nullptr;
  nulls["expectedSha256"] = nullptr;
  nulls["headersJson"] = nullptr;
  EXPECT_TRUE(validate_download(nulls, data_dir)) << "null stands for an absent optional text";

  base::Json seven = array;
  seven.erase(7);
  seven[1] = "https://a/b";
  seven[2] = nullptr;
  auto short_form = validate_download(seven, data_dir);
  ASSERT_TRUE(short_form) << short_form.error().code;
  EXPECT_FALSE(short_form->allow_loopback_http);
}

TEST(DownloadRequest, CheckOrderAndCodes) {
  const std::filesystem::path data_dir = ::testing::TempDir() + "offline-request-data";
  struct Case {
    const char* name;
    std::function<void(base::Json&)> change;
    std::string code;
  };
  const Case cases[] = {
      {"not an object", [](base::Json& j) { j = "x"; }, "invalid_request"},
      {"unknown key", [](base::Json& j) { j["extra"] = 1; }, "invalid_request"},
      {"missing url", [](base::Json& j) { j.erase("url"); }, "invalid_request"},
      {"id not a string", [](base::Json& j) { j["downloadId"] = 5; }, "invalid_request"},
      {"negative size", [](base::Json& j) { j["maxBytes"] = -1; }, "invalid_request"},
      {"fractional size", [](base::Json& j) { j["maxBytes"] = 1.5; }, "invalid_request"},
      {"flag not a boolean", [](base::Json& j) { j["allowLoopbackHttp"] = "yes"; },
       "invalid_request"},
      {"flag null", [](base::Json& j) { j["allowLoopbackHttp"] = nullptr; }, "invalid_request"},
      {"array of six",
       [](base::Json& j) {
         j = base::Json::array({"a", "b", "c", "d", 1, nullptr});
       },
       "invalid_request"},
      {"array of nine",
       [](base::Json& j) {
         j = base::Json::array(
             {"d", "https://a/b", nullptr, "${dataDir}/offline/x", 1, nullptr, nullptr, false, 1});
       },
       "invalid_request"},
      {"bad url", [](base::Json& j) { j["url"] = "http://example.com/a"; }, "invalid_url"},
      {"bad login url", [](base::Json& j) { j["loginUrl"] = "ftp://a/b"; }, "invalid_url"},
      {"url before size",
       [](base::Json& j) {
         j["url"] = "x";
         j["maxBytes"] = 0;
       },
       "invalid_url"},
      {"empty id", [](base::Json& j) { j["downloadId"] = ""; }, "invalid_request"},
      {"size 0", [](base::Json& j) { j["maxBytes"] = 0; }, "invalid_request"},
      {"size 2^31+1", [](base::Json& j) { j["maxBytes"] = 2147483649ull; }, "invalid_request"},
      {"sha 63", [](base::Json& j) { j["expectedSha256"] = std::string(63, 'a'); },
       "invalid_request"},
      {"sha with g", [](base::Json& j) { j["expectedSha256"] = std::string(63, 'a') + "g"; },
       "invalid_request"},
      {"size before path",
       [](base::Json& j) {
         j["maxBytes"] = 0;
         j["destPath"] = "x";
       },
       "invalid_request"},
      {"root as destination", [](base::Json& j) { j["destPath"] = "${dataDir}/offline"; },
       "invalid_path"},
      {"relative destination", [](base::Json& j) { j["destPath"] = "offline/a"; }, "invalid_path"},
      {"path before headers",
       [](base::Json& j) {
         j["destPath"] = "/etc/passwd";
         j["headersJson"] = "[]";
       },
       "invalid_path"},
      {"bad headers", [](base::Json& j) { j["headersJson"] = R"({"Host":"x"})"; }, "bad_headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json request = valid_request();
    c.change(request);
    auto r = validate_download(request, data_dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  auto no_dir = validate_download(valid_request(), std::nullopt);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().code, "no_storage");
}

}  // namespace
}  // namespace quillmere::offline
