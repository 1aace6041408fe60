#pragma once
// The component feed on a real HTTPS server on loopback: the feed document, its signature and
// the archive, published by the test, with per-path hit counts and handlers a test may replace.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/platform/mac/url_session/test_pki.hpp"
#include "tests/src/local_privacy/runtime/fixture.hpp"
#include "tests/src/offline/transfer/servers.hpp"

namespace quillmere::local_privacy::runtime::testing {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// One server per process, since the feed address is read once per process. Getting it sets
// the test settings, the extra CA and the feed URL.
class FeedServer {
 public:
  static FeedServer& get();

  void route(const std::string& path, Handler h);
  void serve(const std::string& path, std::string body, int status = 200);
  int hits(const std::string& path);
  std::string url(const std::string& path) const { return server_->base() + path; }

  // Publishes `c` (packed) as the latest component, signed.
  void publish(const Component& c);
  // Serves `feed` and its signature as the latest feed.
  void publish_feed(const std::string& feed);

 private:
  FeedServer();

  TempDir dir_;
  mac::url::testing::TestPki pki_;
  std::unique_ptr<offline::testing::HttpServer> server_;
  std::mutex mutex_;
  std::map<std::string, Handler> routes_;  // guarded by mutex_
  std::map<std::string, int> hits_;        // guarded by mutex_
};

}  // namespace quillmere::local_privacy::runtime::testing
