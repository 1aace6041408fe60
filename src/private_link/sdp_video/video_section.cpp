#include "src/private_link/sdp_video/video_section.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "platform/base/ascii.hpp"
#include "src/private_link/sdp/address.hpp"
#include "src/private_link/sdp/sdp_text.hpp"

namespace quillmere::private_link::sdp_video {
namespace {

using sdp_text::split_at;

constexpr std::size_t kMaxLine = 512;
constexpr std::string_view kMsidSemantic = "a=msid-semantic:";
constexpr std::string_view kMsidSemanticRewritten = "a=msid-semantic:WMS";

struct Section {
  std::vector<std::string_view> lines;  // m-line first; no candidate or end-of-candidates lines
  bool ended = false;                   // "a=end-of-candidates" seen
};

struct Sorted {
  std::vector<std::string_view> session;
  std::vector<Section> sections;
  std::vector<std::string_view> candidates;
  std::optional<std::string_view> group;
};

// Splits "first rest" at the first space; nothing when there is no space.
std::optional<std::pair<std::string_view, std::string_view>> split_first(std::string_view v) {
  const std::size_t space = v.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{v.substr(0, space), v.substr(space + 1)};
}

bool msid_semantic_ok(std::string_view line) {
  std::string_view rest = line.substr(kMsidSemantic.size());
  while (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
  }
  if (!rest.starts_with("WMS")) {
    return false;
  }
  rest.remove_prefix(3);
  return rest.empty() || (rest.front() == ' ' && token(rest.substr(1)));
}

bool candidate_transport_ok(std::string_view line) {
  const auto tokens = split_at(line, ' ');
  if (tokens.size() < 3) {
    return false;
  }
  const std::string_view t = tokens[2];
  return t == "udp" || t == "tcp" || t == "UDP" || t == "TCP";
}

bool sort_media_line(std::string_view line, Sorted& out) {
  Section& current = out.sections.back();
  if (line.size() >= 12 && line.starts_with("a=candidate:")) {
    if (current.ended || !candidate_transport_ok(line)) {
      return false;
    }
    out.candidates.push_back(line);
  } else if (line == "a=end-of-candidates") {
    if (current.ended) {
      return false;
    }
    current.ended = true;
  } else {
    current.lines.push_back(line);
  }
  return true;
}

bool sort_session_line(std::string_view line, Sorted& out) {
  if (line.size() >= kMsidSemantic.size() && line.starts_with(kMsidSemantic)) {
    if (!msid_semantic_ok(line)) {
      return false;
    }
    out.session.push_back(kMsidSemanticRewritten);
  } else if (line.size() >= 8 && line.starts_with("a=group:")) {
    if (out.group) {
      return false;
    }
    out.group = line.substr(8);
  } else {
    out.session.push_back(line);
  }
  return true;
}

std::optional<Sorted> sort_lines(const std::vector<std::string_view>& lines) {
  Sorted out;
  for (std::string_view line : lines) {
    if (line.size() > kMaxLine || line.find_first_of("\r\n") != std::string_view::npos) {
      return std::nullopt;
    }
    if (line.size() >= 2 && line.starts_with("m=")) {
      out.sections.push_back(Section{{line}, false});
      continue;
    }
    const bool ok =
        out.sections.empty() ? sort_session_line(line, out) : sort_media_line(line, out);
    if (!ok) {
      return std::nullopt;
    }
  }
  return out;
}

// The one "a=mid:" value of a section, when there is exactly one.
std::optional<std::string_view> section_mid(const Section& section) {
  std::optional<std::string_view> mid;
  for (std::string_view line : section.lines) {
    if (line.size() >= 6 && line.starts_with("a=mid:")) {
      if (mid) {
        return std::nullopt;
      }
      mid = line.substr(6);
    }
  }
  return mid;
}

// RTP header extensions the profile knows, by exact URI.
bool known_extension(std::string_view uri) {
  static constexpr std::array<std::string_view, 6> kIetf = {
      "urn:3gpp:video-orientation",
      "urn:ietf:params:rtp-hdrext:toffset",   // RFC 5450
      "urn:ietf:params:rtp-hdrext:sdes:mid",  // RFC 8843
      "urn:ietf:params:rtp-hdrext:framemarking",
      "urn:ietf:params:rtp-hdrext:ssrc-audio-level",    // RFC 6464
      "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",  // RFC 8852
  };
  static constexpr std::array<std::string_view, 9> kExperimental = {
      "abs-send-time",
      "playout-delay",
      "abs-capture-time",
      "video-content-type",
      "video-timing",
      "color-space",
      "video-layers-allocation00",
      "generic-frame-descriptor-00",
      "generic-frame-descriptor-01",
  };
  constexpr std::string_view kExperimentalPrefix = "http://www.webrtc.org/experiments/rtp-hdrext/";
  if (std::find(kIetf.begin(), kIetf.end(), uri) != kIetf.end() ||
      uri == "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id" ||
      uri == "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01") {
    return true;
  }
  if (!uri.starts_with(kExperimentalPrefix)) {
    return false;
  }
  const std::string_view name = uri.substr(kExperimentalPrefix.size());
  return std::find(kExperimental.begin(), kExperimental.end(), name) != kExperimental.end();
}

bool profile_level_id_ok(std::string_view v) {
  if (v.size() != 6) {
    return false;
  }
  const std::string_view profile = v.substr(0, 4);
  const bool known =
      profile == "4200" || profile == "42e0" || profile == "4d00" || profile == "4d40";
  return known && base::is_hex(v.substr(4));
}

std::string_view trim_spaces(std::string_view v) {
  while (!v.empty() && v.front() == ' ') {
    v.remove_prefix(1);
  }
  while (!v.empty() && v.back() == ' ') {
    v.remove_suffix(1);
  }
  return v;
}

// Bookkeeping and rules of one video m-section.
class VideoSection {
 public:
  bool m_line(std::string_view line);
  bool attribute(std::string_view line);
  [[nodiscard]] bool finish(std::optional<std::string_view> expected_type) const;

 private:
  bool once(std::string_view what) { return once_.insert(std::string(what)).second; }
  bool connection(std::string_view rest);
  bool rtpmap(std::string_view value);
  bool fmtp(std::string_view value);
  bool rtcp_fb(std::string_view value);
  bool extmap(std::string_view value);
  bool msid(std::string_view value);
  bool ssrc(std::string_view value);
  bool ssrc_group(std::string_view value);
  [[nodiscard]] bool fmtp_ok(std::string_view pt, std::string_view parameters) const;
  [[nodiscard]] bool h264(std::string_view pt) const { return h264_.count(pt) != 0; }

  std::set<std::string_view> payload_types_;
  std::set<std::string_view> with_rtpmap_;
  std::set<std::string_view, std::less<>> h264_;
  std::map<std::string_view, std::string_view> fmtp_;
  std::vector<std::string_view> rtcp_fb_;
  std::set<std::string_view> extmap_ids_;
  std::set<std::string, std::less<>> once_;
  int ssrc_lines_ = 0;
  int ssrc_groups_ = 0;
};

bool VideoSection::m_line(std::string_view line) {
  const auto fields = split_at(line.substr(8), ' ');
  if (fields.size() < 3 || fields.size() > 18 || !uint(fields[0], 1, 65535) ||
      fields[1] != "UDP/TLS/RTP/SAVPF") {
    return false;
  }
  for (std::size_t i = 2; i < fields.size(); ++i) {
    if (!uint(fields[i], 0, 127) || !payload_types_.insert(fields[i]).second) {
      return false;
    }
  }
  return true;
}

bool VideoSection::attribute(std::string_view line) {
  struct Row {
    std::string_view prefix;
    bool (VideoSection::*check)(std::string_view);
  };
  static constexpr Row kRows[] = {
      {"a=rtpmap:", &VideoSection::rtpmap},
      {"a=fmtp:", &VideoSection::fmtp},
      {"a=rtcp-fb:", &VideoSection::rtcp_fb},
      {"a=extmap:", &VideoSection::extmap},
      {"a=msid:", &VideoSection::msid},
      {"a=ssrc:", &VideoSection::ssrc},
      {"a=ssrc-group:", &VideoSection::ssrc_group},
  };
  for (std::string_view shared :
       {"a=ice-ufrag:", "a=ice-pwd:", "a=setup:", "a=fingerprint:", "a=mid:"}) {
    if (line.starts_with(shared)) {
      return true;  // compared with the application section, or checked as the section's mid
    }
  }
  if (line.starts_with("c=IN IP")) {
    return connection(line.substr(7));
  }
  if (line == "a=recvonly" || line == "a=sendonly" || line == "a=rtcp-mux" ||
      line == "a=rtcp-rsize") {
    return once(line);
  }
  if (line.starts_with("a=ice-options:")) {
    const std::string_view v = line.substr(14);
    return once("ice-options") &&
           (v == "trickle" || v == "renomination" || v == "trickle renomination");
  }
  for (const Row& row : kRows) {
    if (line.starts_with(row.prefix)) {
      return (this->*row.check)(line.substr(row.prefix.size()));
    }
  }
  return false;
}

bool VideoSection::connection(std::string_view rest) {
  if (rest.size() < 2 || (rest[0] != '4' && rest[0] != '6') || rest[1] != ' ') {
    return false;
  }
  return once("c=") && is_valid_ip(rest.substr(2), rest[0]);
}

bool VideoSection::rtpmap(std::string_view value) {
  const auto parts = split_first(value);
  if (!parts || !payload_types_.count(parts->first) || !with_rtpmap_.insert(parts->first).second) {
    return false;
  }
  if (parts->second == "H264/90000") {
    h264_.insert(parts->first);
    return true;
  }
  return parts->second == "rtx/90000";
}

bool VideoSection::fmtp(std::string_view value) {
  const auto parts = split_first(value);
  return parts && payload_types_.count(parts->first) &&
         fmtp_.emplace(parts->first, parts->second).second;
}

bool VideoSection::rtcp_fb(std::string_view value) {
  const auto parts = split_first(value);
  if (!parts) {
    return false;
  }
  const std::string_view kind = parts->second;
  rtcp_fb_.push_back(parts->first);
  return kind == "nack" || kind == "nack pli" || kind == "ccm fir" || kind == "goog-remb" ||
         kind == "transport-cc";
}

bool VideoSection::extmap(std::string_view value) {
  const auto parts = split_first(value);
  return parts && uint(parts->first, 1, 14) && extmap_ids_.insert(parts->first).second &&
         known_extension(parts->second);
}

bool VideoSection::msid(std::string_view value) {
  const auto parts = split_first(value);
  return parts && once("msid") && token(parts->first) && token(parts->second);
}

bool VideoSection::ssrc(std::string_view value) {
  const auto parts = split_first(value);
  if (!parts || ++ssrc_lines_ > 8 || !uint(parts->first, 1, 4294967295u)) {
    return false;
  }
  const std::string_view attribute = parts->second;
  if (attribute.starts_with("cname:")) {
    return token(attribute.substr(6));
  }
  if (!attribute.starts_with("msid:")) {
    return false;
  }
  const auto ids = split_at(attribute.substr(5), ' ');
  return ids.size() <= 2 && std::all_of(ids.begin(), ids.end(), token);
}

bool VideoSection::ssrc_group(std::string_view value) {
  const auto parts = split_first(value);
  if (!parts || ++ssrc_groups_ > 2 || parts->first != "FID") {
    return false;
  }
  const auto ssrcs = split_at(parts->second, ' ');
  return ssrcs.size() == 2 && uint(ssrcs[0], 1, 4294967295u) && uint(ssrcs[1], 1, 4294967295u);
}

bool VideoSection::fmtp_ok(std::string_view pt, std::string_view parameters) const {
  std::set<std::string_view> keys;
  bool has_apt = false;
  for (std::string_view piece : split_at(parameters, ';')) {
    piece = trim_spaces(piece);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return false;  // also an empty piece
    }
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (!keys.insert(key).second) {
      return false;
    }
    bool ok = false;
    if (h264(pt)) {
      ok = (key == "profile-level-id" && profile_level_id_ok(value)) ||
           ((key == "packetization-mode" || key == "level-asymmetry-allowed") &&
            (value == "0" || value == "1"));
    } else {
      ok = (key == "apt" && h264(value)) || (key == "rtx-time" && uint(value, 1, 60000));
      has_apt = has_apt || key == "apt";
    }
    if (!ok) {
      return false;
    }
  }
  return h264(pt) || has_apt;
}

bool VideoSection::finish(std::optional<std::string_view> expected_type) const {
  if (h264_.empty() || with_rtpmap_ != payload_types_) {
    return false;
  }
  for (std::string_view pt : rtcp_fb_) {
    if (!h264(pt)) {
      return false;
    }
  }
  for (std::string_view pt : payload_types_) {
    if (!h264(pt) && !fmtp_.count(pt)) {
      return false;
    }
  }
  for (const auto& [pt, parameters] : fmtp_) {
    if (!fmtp_ok(pt, parameters)) {
      return false;
    }
  }
  const bool recvonly = once_.count("a=recvonly") != 0;
  const bool sendonly = once_.count("a=sendonly") != 0;
  if (!once_.count("a=rtcp-mux") || recvonly == sendonly) {
    return false;
  }
  return !expected_type || (*expected_type == "offer" ? recvonly : sendonly);
}

bool video_section_ok(const Section& section, std::optional<std::string_view> expected_type) {
  VideoSection video;
  if (!video.m_line(section.lines.front())) {
    return false;
  }
  for (std::size_t i = 1; i < section.lines.size(); ++i) {
    if (!video.attribute(section.lines[i])) {
      return false;
    }
  }
  return video.finish(expected_type);
}

}  // namespace

bool uint(std::string_view text, std::uint32_t min, std::uint32_t max) {
  if (!sdp_text::is_digits(text) || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  const auto value = sdp_text::parse_decimal(text, 0xffffffffu);
  return value && *value >= min && *value <= max;
}

bool token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`{|}~";
  if (text.empty() || text.size() > 64) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

std::vector<std::string_view> creds(const std::vector<std::string_view>& section) {
  std::vector<std::string_view> out;
  for (std::string_view line : section) {
    if (line.starts_with("a=ice-ufrag:") || line.starts_with("a=ice-pwd:") ||
        line.starts_with("a=setup:") || line.starts_with("a=fingerprint:")) {
      out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<std::string_view>> remote_lines(
    const std::vector<std::string_view>& lines, std::optional<std::string_view> expected_type) {
  auto sorted = sort_lines(lines);
  if (!sorted || sorted->sections.empty()) {
    return std::nullopt;
  }
  std::vector<std::string_view> mids;
  const Section* application = nullptr;
  const Section* video = nullptr;
  for (const Section& section : sorted->sections) {
    const auto mid = section_mid(section);
    if (!mid || !is_valid_mid(*mid) || std::find(mids.begin(), mids.end(), *mid) != mids.end()) {
      return std::nullopt;
    }
    mids.push_back(*mid);
    const std::string_view first = section.lines.front();
    if (!application && first.size() >= 14 && first.starts_with("m=application ")) {
      application = &section;
    } else if (!video && first.starts_with("m=video ") &&
               video_section_ok(section, expected_type)) {
      video = &section;
    } else {
      return std::nullopt;
    }
  }
  std::string expected_group = "BUNDLE";
  for (std::string_view mid : mids) {
    expected_group.append(" ").append(mid);
  }
  if (!application || !sorted->group || *sorted->group != expected_group ||
      (video && creds(application->lines) != creds(video->lines))) {
    return std::nullopt;
  }
  std::vector<std::string_view> out = std::move(sorted->session);
  out.insert(out.end(), application->lines.begin(), application->lines.end());
  out.insert(out.end(), sorted->candidates.begin(), sorted->candidates.end());
  return out;
}

}  // namespace quillmere::private_link::sdp_video
