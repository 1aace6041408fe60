#include "tests/src/local_privacy/runtime/feed_server.hpp"

#include <stdlib.h>

#include "platform/mac/url_session/session.hpp"
#include "src/local_privacy/runtime/config.hpp"

namespace quillmere::local_privacy::runtime::testing {

FeedServer& FeedServer::get() {
  static FeedServer* s = new FeedServer();
  return *s;
}

void FeedServer::route(const std::string& path, Handler h) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(h);
}

void FeedServer::serve(const std::string& path, std::string body, int status) {
  route(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/octet-stream");
  });
}

int FeedServer::hits(const std::string& path) {
  std::lock_guard lock(mutex_);
  return hits_[path];
}

void FeedServer::publish(const Component& c) {
  publish_feed(c.feed_json().dump());
  serve("/app-updates/" + c.file_name, c.archive);
}

void FeedServer::publish_feed(const std::string& feed) {
  serve("/app-updates/local-privacy-latest.json", feed);
  serve("/app-updates/local-privacy-latest.json.sig", sign_feed(feed) + "\n");
}

FeedServer::FeedServer() : pki_(mac::url::testing::make_test_pki(dir_.path() / "pki")) {
  use_test_settings();
  server_ = std::make_unique<offline::testing::HttpServer>(pki_.server_cert, pki_.server_key);
  server_->routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      ++hits_[req.path];
      auto it = routes_.find(req.path);
      if (it != routes_.end()) {
        h = it->second;
      }
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 404;
    }
  });
  server_->start();
  ::setenv(mac::url::kExtraCaFileVariable, pki_.ca_cert.c_str(), 1);
  ::setenv(kFeedUrlVariable, url("/app-updates/latest.json").c_str(), 1);
}

}  // namespace quillmere::local_privacy::runtime::testing
