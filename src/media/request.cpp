#include "src/media/request.hpp"

#include <sys/stat.h>

#include <cmath>
#include <string>

#include "src/fake/switch.hpp"
#include "src/media/errors.hpp"
#include "src/offline/headers.hpp"
#include "src/offline/path.hpp"
#include "src/offline/url_rule.hpp"

namespace quillmere::media {
namespace {

using base::Json;

bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

base::Result<Json> check_play(Json req, const std::optional<std::filesystem::path>& data_dir) {
  if (!req.is_object() || !req.contains("url") || !req["url"].is_string()) {
    return base::fail(errors::kMissingUrl);
  }
  const std::string url = req["url"].get<std::string>();
  if (req.contains("isLocalFile") && req["isLocalFile"] == true) {
    auto resolved = offline::path(url, data_dir, false);
    if (!resolved) {
      return tl::unexpected(resolved.error());
    }
    if (!fake::enabled() && !is_regular_file(*resolved)) {
      return base::fail(errors::kMissingFile);
    }
    req["url"] = *resolved;
  } else if (!offline::valid_url(url, false)) {
    return base::fail(errors::kInvalidUrl);
  }
  if (!req.contains("kind") || (req["kind"] != "audio" && req["kind"] != "video")) {
    return base::fail(errors::kInvalidKind);
  }
  if (req.contains("headers")) {
    auto headers = offline::headers(base::dump_compact(req["headers"]));
    if (!headers) {
      return tl::unexpected(headers.error());
    }
  }
  return req;
}

base::Result<double> check_position(double position_sec) {
  if (!std::isfinite(position_sec) || position_sec < 0) {
    return base::fail(errors::kBadPosition);
  }
  return position_sec == 0 ? 0.0 : position_sec;  // -0 becomes 0
}

base::Status check_rate(double rate) {
  if (!std::isfinite(rate) || !(rate > 0) || rate > 4) {
    return base::fail(errors::kBadRate);
  }
  return {};
}

}  // namespace quillmere::media
