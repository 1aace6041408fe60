// Plain downloads against loopback servers started here: an HTTP(S) server with a CA made by
// the test, and raw sockets that cut or stall bodies. Every download must end with exactly
// one event and leave no ".part" file.
#include <sys/socket.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "platform/mac/url_session/session.hpp"
#include "tests/platform/mac/url_session/test_pki.hpp"
#include "tests/src/offline/transfer/fixture.hpp"

namespace quillmere::offline::testing {
namespace {

namespace fs = std::filesystem;

std::string sha256_hex(const std::string& body) {
  return base::hex_lower(base::sha256(base::as_bytes(body)));
}

std::string upper(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

using Transfer = DownloadTest;

TEST_F(Transfer, CompletesOverHttpsWithProgressAndUpperCaseChecksum) {
  const auto pki = mac::url::testing::make_test_pki(data_ / "pki");
  ::setenv(mac::url::kExtraCaFileVariable, pki.ca_cert.c_str(), 1);
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  HttpServer server(pki.server_cert, pki.server_key);
  server.routes().Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/pdf");
  });
  server.start();

  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/f";
  ASSERT_EQ(
      start(request("d", url, "docs/a.pdf",
                    {{"expectedSha256", upper(sha256_hex(body))}, {"allowLoopbackHttp", false}})),
      "");
  expect_single_end("d", "completed");
  const auto events = events_->of("d");
  const base::Json& done = events.back();
  EXPECT_EQ(done["sizeBytes"], body.size());
  EXPECT_EQ(done["sha256"], sha256_hex(body));
  EXPECT_EQ(read("docs/a.pdf"), body);
  EXPECT_TRUE(parts_gone());

  // Progress comes first, grows, announces the length, and nothing follows "completed".
  ASSERT_GE(events.size(), 2u);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "progress");
    EXPECT_GE(events[i]["loadedBytes"].get<std::uint64_t>(), last);
    last = events[i]["loadedBytes"];
    EXPECT_EQ(events[i]["totalBytes"], body.size());
  }
  ::unsetenv(mac::url::kExtraCaFileVariable);
}

TEST_F(Transfer, FinishChecksAndRedirects) {
  const std::string hundred = pattern(100);
  HttpServer server;
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // (X-Test, Authorization) at /file
  auto& r = server.routes();
  r.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(req.get_header_value("X-Test"), req.get_header_value("Authorization"));
    res.set_content(hundred, "text/plain");
  });
  r.Get("/range", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 206;
    if (req.has_param("cr")) {
      res.set_header("Content-Range", req.get_param_value("cr"));
    }
    res.set_content(hundred, "text/plain");
  });
  r.Get("/empty",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  r.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  r.Get("/notmod", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
  r.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'b'), "text/plain");
  });
  r.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 10; ++i) {
        sink.write(std::string(500, 'c').data(), 500);
      }
      sink.done();
      return true;
    });
  });
  r.Get("/same",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
  r.Get("/cross", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(server.port()) + "/file");
  });
  server.start();
  const std::string b = server.base();

  struct Case {
    std::string path;
    base::Json extra;
    std::string kind;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"/range?cr=bytes%200-99/100", {}, "completed", ""},
      {"/range?cr=bytes%200-99/200", {}, "failed", "partial_response"},
      {"/range?cr=bytes%201-99/100", {}, "failed", "partial_response"},
      {"/range?cr=bytes%200-99/*", {}, "failed", "partial_response"},
      {"/range?cr=bytes%200-099/100", {}, "completed", ""},
      {"/range?cr=bytes%200-+99/100", {}, "failed", "partial_response"},
      {"/range", {}, "failed", "partial_response"},
      {"/empty", {}, "failed", "size_mismatch"},
      {"/missing", {}, "failed", "http_error"},
      {"/notmod", {}, "failed", "http_error"},
      {"/big", {{"maxBytes", 1000}}, "failed", "file_too_large"},
      {"/chunked", {{"maxBytes", 1000}}, "failed", "file_too_large"},
      {"/chunked", {{"maxBytes", 5000}}, "completed", ""},
      {"/file", {{"maxBytes", 99}}, "failed", "file_too_large"},
      {"/file", {{"expectedSha256", std::string(64, 'a')}}, "failed", "checksum_mismatch"},
      {"/cross", {}, "failed", "http_error"},
      {"/same",
       {{"headersJson", R"({"X-Test":"kept","Authorization":"Bearer secret"})"}},
       "completed",
       ""},
  };
  // All at once: each download is independent of the others.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(start(request("d" + std::to_string(i), b + cases[i].path, "f" + std::to_string(i),
                            cases[i].extra)),
              "");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    expect_single_end("d" + std::to_string(i), cases[i].kind, cases[i].code);
    EXPECT_EQ(fs::exists(data_ / "offline" / ("f" + std::to_string(i))),
              cases[i].kind == "completed");
  }
  EXPECT_TRUE(parts_gone());
  // The followed redirect sent the headers again, never the credential.
  std::lock_guard lock(seen_mutex);
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<std::string, std::string>("kept", "")),
            seen.end());
  for (const auto& [x, auth] : seen) {
    EXPECT_EQ(auth, "");
  }
}

// Answers "/stall" with part of a long body and then waits for the client to go away; "/gate"
// with part of a body whose rest follows `release()`; "/cut" with a short body and a close.
void fault_handler(int fd, RawServer& server) {
  const std::string head = RawServer::read_head(fd);
  const std::string part(1000, 'p');
  const std::string announce = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
  if (head.starts_with("GET /cut ")) {
    RawServer::send_all(fd, announce + part);
  } else if (head.starts_with("GET /stall ")) {
    RawServer::send_all(fd, announce + part);
    char c = 0;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  } else if (head.starts_with("GET /gate ")) {
    RawServer::send_all(fd, announce + part);
    server.wait_released();
    RawServer::send_all(fd, std::string(4000, 'q'));
  }
}

TEST_F(Transfer, CutBodyFailsOnceAndStalledBodyIsCancelled) {
  RawServer raw(fault_handler);
  ASSERT_EQ(start(request("cut", raw.base() + "/cut", "cut.bin")), "");
  ASSERT_EQ(start(request("stall", raw.base() + "/stall", "stall.bin")), "");
  expect_single_end("cut", "failed", "download_failed");

  // A second start of a live id is refused (after its directories were made).
  EXPECT_EQ(start(request("stall", raw.base() + "/stall", "new/dir/stall.bin")),
            "already_downloading");
  EXPECT_TRUE(fs::is_directory(data_ / "offline" / "new" / "dir"));
  EXPECT_TRUE(cancel("stall"));
  EXPECT_FALSE(cancel("stall"));
  expect_single_end("stall", "cancelled");
  EXPECT_FALSE(fs::exists(data_ / "offline" / "stall.bin"));
  EXPECT_TRUE(parts_gone());
}

TEST_F(Transfer, IdReusedAtOnceAfterCancelBelongsToTheNewDownload) {
  RawServer raw(fault_handler);
  ASSERT_EQ(start(request("d", raw.base() + "/stall", "a.bin")), "");
  // Wait until the old attempt is mid-body, so its task has late reports to make.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (events_->of("d").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_FALSE(events_->of("d").empty());
  ASSERT_TRUE(cancel("d"));
  ASSERT_EQ(start(request("d", raw.base() + "/gate", "a.bin")), "");
  // Whenever the old task's completion arrives, it must not end the new download (the table
  // test forces the late arrival; here it is end to end).
  EXPECT_EQ(events_->ends_after_settling("d").size(), 1u);
  raw.release();
  const auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<base::Json> ends;
  while (std::chrono::steady_clock::now() < deadline2) {
    ends.clear();
    for (const auto& e : events_->of("d")) {
      if (is_end(e)) {
        ends.push_back(e);
      }
    }
    if (ends.size() >= 2) {
      break;
    }
    std::this_thread::yield();
  }
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["event"], "cancelled");
  EXPECT_EQ(ends[1]["event"], "completed") << ends[1].dump();
  EXPECT_EQ(events_->ends_after_settling("d").size(), 2u);
  EXPECT_EQ(read("a.bin"), std::string(1000, 'p') + std::string(4000, 'q'));
  EXPECT_TRUE(parts_gone());
}

TEST_F(Transfer, CancelWhileHashingEndsOnlyCancelled) {
  const std::string body = pattern(256u << 20);
  HttpServer server;
  server.routes().Get("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();
  ASSERT_EQ(start(request("d", server.base() + "/large", "large.bin")), "");
  // The staging file appears when the body is complete and hashing begins. On a loaded
  // machine the whole finish may pass between two looks, so an end counts as well.
  const fs::path staging = data_ / "offline" / "large.bin.part";
  const auto ended = [&] {
    const auto seen = events_->of("d");
    return std::any_of(seen.begin(), seen.end(), is_end);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // What was seen is kept: the file may be gone again by the next look. Looking at the events
  // is slower than at the file: only now and then.
  bool staged = false;
  bool over = false;
  for (unsigned look = 1; !staged && !over && std::chrono::steady_clock::now() < deadline; ++look) {
    staged = fs::exists(staging);
    over = look % 256 == 0 && ended();
    std::this_thread::yield();
  }
  ASSERT_TRUE(staged || over);
  // The body is hashed while it arrives, so only its tail is left to hash here and the finish
  // may win the race; either way the download ends once, and a cancel that is taken leaves
  // no file behind.
  if (cancel("d")) {
    expect_single_end("d", "cancelled");
    EXPECT_FALSE(fs::exists(data_ / "offline" / "large.bin"));
  } else {
    expect_single_end("d", "completed");
  }
  EXPECT_TRUE(parts_gone());
}

TEST_F(Transfer, MovesAcrossFileSystems) {
  // The session's temporary file lies in the system temporary directory; the data directory
  // goes to a different file system.
  struct statfs tmp {
  }, shm{};
  const fs::path tmp_dir = fs::temp_directory_path();
  if (::statfs(tmp_dir.c_str(), &tmp) != 0 || ::statfs("/dev/shm", &shm) != 0 ||
      tmp.f_type == shm.f_type) {
    GTEST_SKIP() << "needs /dev/shm on a file system other than " << tmp_dir;
  }
  fs::remove_all(data_);
  data_ = fs::path("/dev/shm") / ("offline-xdev-" + std::to_string(::getpid()));
  SetUp();
  const std::string body = pattern(700000);
  HttpServer server;
  server.routes().Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/pdf");
  });
  server.start();
  ASSERT_EQ(start(request("d", server.base() + "/f", "x/a.pdf")), "");
  expect_single_end("d", "completed");
  EXPECT_EQ(read("x/a.pdf"), body);
  EXPECT_TRUE(parts_gone());
}

TEST_F(Transfer, StartFailures) {
  std::ofstream(data_ / "offline" / "file") << "x";
  EXPECT_EQ(start(request("d", "http://127.0.0.1:9/f", "file/a.pdf")), "storage_error");
  // Nothing was registered: the id is free.
  EXPECT_FALSE(cancel("d"));
}

}  // namespace
}  // namespace quillmere::offline::testing
