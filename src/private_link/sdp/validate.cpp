#include "src/private_link/sdp/validate.hpp"

#include <array>
#include <map>
#include <set>
#include <vector>

#include "platform/base/ascii.hpp"
#include "src/private_link/dtls_fingerprint.hpp"
#include "src/private_link/errors.hpp"
#include "src/private_link/sdp/address.hpp"
#include "src/private_link/sdp/candidate.hpp"
#include "src/private_link/sdp/sdp_text.hpp"
#include "src/private_link/sdp_video/video_section.hpp"

namespace quillmere::private_link {
namespace {

using sdp_text::is_bounded_decimal;
using sdp_text::split_at;

constexpr std::size_t kMinLines = 12;
constexpr std::size_t kMaxLines = 80;
constexpr std::size_t kMaxVideoLines = 200;
constexpr std::size_t kMaxBodyLine = 512;
constexpr std::size_t kMaxCandidates = 32;

base::Status reject(std::string detail) {
  return base::fail(errors::kInvalidNonTrickleSdp, std::move(detail));
}

// "c=" and "o=" address pairs: "IP4" or "IP6" and a literal of that family.
bool address_ok(std::string_view type, std::string_view address) {
  return (type == "IP4" || type == "IP6") && is_valid_ip(address, type[2]);
}

bool origin_ok(std::string_view line) {
  const auto f = split_at(line, ' ');
  auto id = [](std::string_view v) {
    return !v.empty() && v.size() <= 20 && sdp_text::is_digits(v);
  };
  return f.size() == 6 && f[0] == "o=-" && id(f[1]) && id(f[2]) && f[3] == "IN" &&
         address_ok(f[4], f[5]);
}

bool ice_chars(std::string_view v, std::size_t min, std::size_t max) {
  return v.size() >= min && v.size() <= max && sdp_text::is_ice_chars(v);
}

enum class Where { kBefore, kAfter, kAnywhere };

// The closed attribute table: name, where it may stand, and its value rule. `value` is
// nothing for a line without a colon.
struct AttributeRule {
  std::string_view name;
  Where where;
  bool (*ok)(std::optional<std::string_view> value);
};

bool no_value(std::optional<std::string_view> v) {
  return !v;
}

constexpr AttributeRule kAttributes[] = {
    {"group", Where::kBefore,
     [](auto v) { return v && v->starts_with("BUNDLE ") && is_valid_mid(v->substr(7)); }},
    {"msid-semantic", Where::kBefore,
     [](auto v) { return v && (*v == "WMS" || *v == " WMS" || *v == "WMS *" || *v == " WMS *"); }},
    {"extmap-allow-mixed", Where::kBefore, no_value},
    {"ice-ufrag", Where::kAnywhere, [](auto v) { return v && ice_chars(*v, 4, 32); }},
    {"ice-pwd", Where::kAnywhere, [](auto v) { return v && ice_chars(*v, 22, 64); }},
    {"ice-options", Where::kAnywhere,
     [](auto v) {
       return v && (*v == "trickle" || *v == "renomination" || *v == "trickle renomination");
     }},
    {"setup", Where::kAnywhere,
     [](auto v) { return v && (*v == "actpass" || *v == "active" || *v == "passive"); }},
    {"mid", Where::kAfter, [](auto v) { return v && is_valid_mid(*v); }},
    {"sendrecv", Where::kAfter, no_value},
    {"sctp-port", Where::kAfter,
     [](auto v) { return v && is_bounded_decimal(*v, 5, false, 1, 65535); }},
    {"max-message-size", Where::kAfter,
     [](auto v) { return v && is_bounded_decimal(*v, 10, true, 0, 4294967295u); }},
    {"end-of-candidates", Where::kAfter, no_value},
};

class Scan {
 public:
  base::Status line(std::string_view line);
  [[nodiscard]] base::Result<std::string> finish(
      std::optional<std::string_view> expected_type) const;

 private:
  base::Status media(std::string_view rest);
  base::Status connection(std::string_view rest);
  base::Status attribute(std::string_view name, std::optional<std::string_view> value);
  base::Status fingerprint(std::optional<std::string_view> value);
  base::Status candidate(std::optional<std::string_view> value);

  std::map<std::string_view, std::optional<std::string_view>> attributes_;
  std::set<std::string_view> fingerprint_algorithms_;
  std::map<std::string_view, std::string> candidates_;  // value -> its ufrag extension
  bool media_seen_ = false;
  bool connection_seen_ = false;
  std::optional<std::string> sha256_;
};

base::Status Scan::line(std::string_view line) {
  if (line.size() > kMaxBodyLine || line.find_first_of("\r\n") != std::string_view::npos ||
      line.size() < 2) {
    return reject("bad body line");
  }
  const std::string_view rest = line.substr(2);
  if (line.starts_with("m=")) {
    return media(rest);
  }
  if (line.starts_with("c=")) {
    return connection(rest);
  }
  if (!line.starts_with("a=")) {
    return reject("unexpected line type");
  }
  const std::size_t colon = rest.find(':');
  const std::string_view name = rest.substr(0, colon);
  std::optional<std::string_view> value;
  if (colon != std::string_view::npos) {
    value = rest.substr(colon + 1);
  }
  if (name == "fingerprint") {
    return fingerprint(value);
  }
  if (name == "candidate") {
    return candidate(value);
  }
  return attribute(name, value);
}

base::Status Scan::media(std::string_view rest) {
  const auto f = split_at(rest, ' ');
  if (media_seen_ || f.size() != 4 || f[0] != "application" ||
      !is_bounded_decimal(f[1], 5, false, 1, 65535) || f[2] != "UDP/DTLS/SCTP" ||
      f[3] != "webrtc-datachannel") {
    return reject("bad m= line");
  }
  media_seen_ = true;
  return {};
}

base::Status Scan::connection(std::string_view rest) {
  const auto f = split_at(rest, ' ');
  if (connection_seen_ || f.size() != 3 || f[0] != "IN" || !address_ok(f[1], f[2])) {
    return reject("bad c= line");
  }
  connection_seen_ = true;
  return {};
}

base::Status Scan::attribute(std::string_view name, std::optional<std::string_view> value) {
  if (attributes_.count(name)) {
    return reject("repeated attribute");
  }
  for (const AttributeRule& rule : kAttributes) {
    if (rule.name != name) {
      continue;
    }
    const bool placed =
        rule.where == Where::kAnywhere || (rule.where == Where::kAfter) == media_seen_;
    if (!placed || !rule.ok(value)) {
      return reject("attribute misplaced or malformed");
    }
    attributes_.emplace(name, value);
    return {};
  }
  return reject("attribute not in the profile");
}

base::Status Scan::fingerprint(std::optional<std::string_view> value) {
  const std::size_t space = value ? value->find(' ') : std::string_view::npos;
  if (space == std::string_view::npos) {
    return reject("fingerprint without algorithm");
  }
  const std::string_view algorithm = value->substr(0, space);
  std::size_t bytes = 0;
  if (algorithm == "sha-256") {
    bytes = 32;
  } else if (algorithm == "sha-384") {
    bytes = 48;
  } else if (algorithm == "sha-512") {
    bytes = 64;
  }
  if (bytes == 0 || !fingerprint_algorithms_.insert(algorithm).second) {
    return reject("unknown or repeated fingerprint algorithm");
  }
  const auto pairs = split_at(value->substr(space + 1), ':');
  if (pairs.size() != bytes) {
    return reject("fingerprint length");
  }
  for (std::string_view pair : pairs) {
    if (pair.size() != 2 || !base::is_hex(pair)) {
      return reject("fingerprint digits");
    }
  }
  if (bytes == 32) {
    auto canonical = canonical_dtls_fingerprint(*value);
    if (canonical) {
      sha256_ = std::move(*canonical);
    }
  }
  return {};
}

base::Status Scan::candidate(std::optional<std::string_view> value) {
  if (!value || !media_seen_ || candidates_.count(*value) || candidates_.size() >= kMaxCandidates ||
      attributes_.count("end-of-candidates")) {
    return reject("candidate misplaced, repeated or one too many");
  }
  auto ufrag = parse_and_validate_candidate(*value);
  if (!ufrag) {
    return reject("candidate grammar");
  }
  candidates_.emplace(*value, std::move(*ufrag));
  return {};
}

base::Result<std::string> Scan::finish(std::optional<std::string_view> expected_type) const {
  if (!media_seen_ || !connection_seen_ || candidates_.empty()) {
    return base::fail(errors::kInvalidNonTrickleSdp, "no m= line, c= line or candidate");
  }
  if (!sha256_) {
    return base::fail(errors::kMissingSha256DtlsFingerprint);
  }
  for (std::string_view required : {"ice-ufrag", "ice-pwd", "mid", "sctp-port", "setup"}) {
    if (!attributes_.count(required)) {
      return base::fail(errors::kInvalidNonTrickleSdp, "missing attribute");
    }
  }
  const auto group = attributes_.find("group");
  if (group != attributes_.end() && group->second->substr(7) != *attributes_.at("mid")) {
    return base::fail(errors::kInvalidNonTrickleSdp, "group does not name the mid");
  }
  const std::string_view setup = *attributes_.at("setup");
  if (expected_type && (*expected_type == "offer") != (setup == "actpass")) {
    return base::fail(errors::kInvalidNonTrickleSdp, "setup role does not fit the type");
  }
  const std::string_view ufrag = *attributes_.at("ice-ufrag");
  for (const auto& [value, candidate_ufrag] : candidates_) {
    if (!candidate_ufrag.empty() && candidate_ufrag != ufrag) {
      return base::fail(errors::kInvalidNonTrickleSdp, "candidate ufrag differs");
    }
  }
  return *sha256_;
}

// One trailing CR LF is dropped; the rest splits at every CR LF. A bare LF stays in its line.
std::vector<std::string_view> split_crlf(std::string_view sdp) {
  if (sdp.ends_with("\r\n")) {
    sdp.remove_suffix(2);
  }
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = sdp.find("\r\n"); at != std::string_view::npos;
       at = sdp.find("\r\n", start)) {
    lines.push_back(sdp.substr(start, at - start));
    start = at + 2;
  }
  lines.push_back(sdp.substr(start));
  return lines;
}

base::Status check_head(const std::vector<std::string_view>& lines) {
  if (lines[0] != "v=0" || !origin_ok(lines[1]) || lines[2] != "s=-" || lines[3] != "t=0 0") {
    return reject("bad head lines");
  }
  return {};
}

}  // namespace

base::Result<std::string> validate_center_sdp_with_options(
    std::string_view sdp, std::optional<std::string_view> expected_type, bool video) {
  const std::size_t max_bytes = video ? kMaxVideoSdpBytes : kMaxSdpBytes;
  if (sdp.empty() || sdp.size() > max_bytes) {
    return base::fail(errors::kInvalidSdpSize);
  }
  for (char c : sdp) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return base::fail(errors::kInvalidSdpSize, "non-ASCII byte");
    }
  }
  const std::vector<std::string_view> lines = split_crlf(sdp);
  if (lines.size() < kMinLines || lines.size() > (video ? kMaxVideoLines : kMaxLines)) {
    return base::fail(errors::kInvalidNonTrickleSdp, "line count");
  }
  if (auto head = check_head(lines); !head) {
    return base::fail(head.error());
  }
  std::vector<std::string_view> body(lines.begin() + 4, lines.end());
  if (video) {
    auto centre = sdp_video::remote_lines(lines, expected_type);
    if (!centre) {
      return base::fail(errors::kInvalidNonTrickleSdp, "video rules");
    }
    body.assign(centre->begin() + std::min<long>(4, std::ssize(*centre)), centre->end());
  }
  if (body.empty()) {
    return base::fail(errors::kInvalidNonTrickleSdp, "empty body");
  }
  Scan scan;
  for (std::string_view line : body) {
    if (auto ok = scan.line(line); !ok) {
      return base::fail(ok.error());
    }
  }
  return scan.finish(expected_type);
}

}  // namespace quillmere::private_link
