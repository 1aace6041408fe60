#include "src/offline/download.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "src/offline/errors.hpp"
#include "src/offline/path.hpp"
#include "src/offline/url_rule.hpp"

namespace quillmere::offline {
namespace {

constexpr std::array<std::string_view, 8> kKeys = {
    "downloadId",     "url",         "loginUrl",         "destPath", "maxBytes",
    "expectedSha256", "headersJson", "allowLoopbackHttp"};

constexpr std::size_t kRequiredInArray = 7;

auto invalid() {
  return base::fail(errors::kInvalidRequest);
}

// Marks a field that was not given at all (parsed JSON never holds this kind).
const base::Json kAbsent(base::Json::value_t::discarded);

// The field values in declaration order; absent ones are kAbsent.
base::Result<std::array<base::Json, 8>> fields_of(const base::Json& value) {
  std::array<base::Json, 8> fields;
  fields.fill(kAbsent);
  if (value.is_array()) {
    if (value.size() < kRequiredInArray || value.size() > kKeys.size()) {
      return invalid();
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      fields[i] = value[i];
    }
    return fields;
  }
  if (!value.is_object()) {
    return invalid();
  }
  for (const auto& [key, field] : value.items()) {
    const auto it = std::find(kKeys.begin(), kKeys.end(), key);
    if (it == kKeys.end()) {
      return invalid();
    }
    fields[static_cast<std::size_t>(it - kKeys.begin())] = field;
  }
  return fields;
}

bool read_text(const base::Json& field, std::string& out) {
  if (!field.is_string()) {
    return false;
  }
  out = field.get<std::string>();
  return true;
}

bool read_optional_text(const base::Json& field, std::optional<std::string>& out) {
  if (field.is_null() || field.is_discarded()) {
    return true;
  }
  out.emplace();
  return read_text(field, *out);
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

base::Result<DownloadRequest> decode_download(const base::Json& value) {
  auto fields = fields_of(value);
  if (!fields) {
    return tl::unexpected(fields.error());
  }
  const auto& f = *fields;
  DownloadRequest r;
  const auto max_bytes = base::exact_u64(f[4]);
  if (!read_text(f[0], r.download_id) || !read_text(f[1], r.url) ||
      !read_optional_text(f[2], r.login_url) || !read_text(f[3], r.dest_path) || !max_bytes ||
      !read_optional_text(f[5], r.expected_sha256) || !read_optional_text(f[6], r.headers_json)) {
    return invalid();
  }
  r.max_bytes = *max_bytes;
  // A missing flag is false; a present one (null included) must be a boolean.
  if (!f[7].is_discarded()) {
    if (!f[7].is_boolean()) {
      return invalid();
    }
    r.allow_loopback_http = f[7].get<bool>();
  }
  return r;
}

base::Result<Download> validate_download(const base::Json& value,
                                         const std::optional<std::filesystem::path>& data_dir) {
  auto request = decode_download(value);
  if (!request) {
    return tl::unexpected(request.error());
  }
  DownloadRequest& r = *request;
  if (!valid_url(r.url, r.allow_loopback_http) ||
      (r.login_url && !valid_url(*r.login_url, r.allow_loopback_http))) {
    return base::fail(errors::kInvalidUrl);
  }
  if (r.download_id.empty() || r.max_bytes < 1 || r.max_bytes > kMaxDownloadBytes ||
      (r.expected_sha256 && !is_sha256_hex(*r.expected_sha256))) {
    return invalid();
  }
  auto destination = path(r.dest_path, data_dir, false);
  if (!destination) {
    return tl::unexpected(destination.error());
  }
  auto header_map = headers(r.headers_json);
  if (!header_map) {
    return tl::unexpected(header_map.error());
  }
  return Download{std::move(r.download_id), std::move(r.url),     std::move(r.login_url),
                  std::move(*destination),  r.max_bytes,          std::move(r.expected_sha256),
                  std::move(*header_map),   r.allow_loopback_http};
}

}  // namespace quillmere::offline
