#include "src/private_link/sdp/normalize.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/base/ascii.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "src/private_link/dtls_fingerprint.hpp"
#include "src/private_link/errors.hpp"
#include "src/private_link/sdp/address.hpp"
#include "src/private_link/sdp/sdp_text.hpp"
#include "src/private_link/sdp/validate.hpp"

namespace quillmere::private_link {
namespace {

using sdp_text::parse_decimal;
using sdp_text::split_whitespace;

constexpr std::size_t kMaxCandidates = 32;

// Attribute lines of a video section that are copied into the normalised description.
constexpr std::array<std::string_view, 13> kVideoWhitelist = {
    "fmtp",     "msid",     "ssrc",     "rtpmap",   "extmap",     "rtcp-fb",    "rtcp-mux",
    "sendonly", "recvonly", "inactive", "sendrecv", "ssrc-group", "rtcp-rsize",
};

bool whitelisted_video_line(std::string_view line) {
  if (!line.starts_with("a=")) {
    return false;
  }
  const std::string_view rest = line.substr(2);
  const std::string_view name = rest.substr(0, rest.find(':'));
  return std::find(kVideoWhitelist.begin(), kVideoWhitelist.end(), name) != kVideoWhitelist.end();
}

struct Collected {
  std::string session_id = "1";
  std::string session_version = "1";
  char origin_family = '4';
  std::string origin_address = "0.0.0.0";
  std::string data_port = "9";
  char connection_family = '4';
  std::string connection_address = "0.0.0.0";
  std::string data_mid = "0";
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<std::string> fingerprint;
  std::optional<std::string> setup;
  std::string sctp_port = "5000";
  std::optional<std::string> max_message_size;
  std::vector<std::string> candidates;
  bool application_seen = false;
  std::optional<std::string> video_m_line;
  std::optional<std::string> video_mid;
  std::vector<std::string> video_lines;
};

// "IP4"/"IP6" with an address of that family, as in the origin and connection lines.
bool read_address(std::string_view type, std::string_view address, char& family, std::string& out) {
  if ((type != "IP4" && type != "IP6") || !is_valid_ip(address, type[2])) {
    return false;
  }
  family = type[2];
  out = std::string(address);
  return true;
}

bool is_port(std::string_view text) {
  const auto port = parse_decimal(text, 65535);
  return port && *port >= 1;
}

void read_origin(std::string_view line, Collected& c) {
  const auto f = split_whitespace(line);
  if (f.size() < 6) {
    return;
  }
  auto id = [](std::string_view v) { return v.size() <= 20 && sdp_text::is_digits(v); };
  if (id(f[1])) {
    c.session_id = std::string(f[1]);
  }
  if (id(f[2])) {
    c.session_version = std::string(f[2]);
  }
  read_address(f[4], f[5], c.origin_family, c.origin_address);
}

// The origin, application m-line and connection values; false for any other line.
bool read_description_line(std::string_view line, Collected& c) {
  if (line.starts_with("o=")) {
    read_origin(line, c);
  } else if (line.size() >= 14 && line.starts_with("m=application ")) {
    const auto f = split_whitespace(line.substr(14));
    if (!f.empty() && is_port(f[0])) {
      c.data_port = std::string(f[0]);
    }
  } else if (line.starts_with("c=IN ")) {
    const auto f = split_whitespace(line.substr(5));
    if (f.size() >= 2) {
      read_address(f[0], f[1], c.connection_family, c.connection_address);
    }
  } else {
    return false;
  }
  return true;
}

void read_general(std::string_view line, Collected& c) {
  auto value_of = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!line.starts_with(prefix)) {
      return std::nullopt;
    }
    return std::string(base::trim_ascii_white_space(line.substr(prefix.size())));
  };
  if (read_description_line(line, c)) {
    return;
  }
  if (auto mid = value_of("a=mid:")) {
    c.data_mid = std::move(*mid);
  } else if (auto ufrag = value_of("a=ice-ufrag:")) {
    if (!c.ice_ufrag) {  // first wins
      c.ice_ufrag = std::move(ufrag);
    }
  } else if (auto pwd = value_of("a=ice-pwd:")) {
    if (!c.ice_pwd) {
      c.ice_pwd = std::move(pwd);
    }
  } else if (line.starts_with("a=fingerprint:")) {
    if (auto canonical = canonical_dtls_fingerprint(line.substr(14))) {
      c.fingerprint = std::move(*canonical);
    }
  } else if (auto setup = value_of("a=setup:")) {
    c.setup = std::move(setup);
  } else if (auto sctp = value_of("a=sctp-port:")) {
    if (is_port(*sctp)) {
      c.sctp_port = std::move(*sctp);
    }
  } else if (auto size = value_of("a=max-message-size:")) {
    if (parse_decimal(*size, 0xffffffffu)) {
      c.max_message_size = std::move(size);
    }
  } else if (auto candidate = value_of("a=candidate:")) {
    c.candidates.push_back(std::move(*candidate));
  }
}

// Reads one line of a video session; fails only on the m= lines the profile cannot carry.
base::Status read_video_session_line(std::string_view line, bool& in_video, Collected& c) {
  if (line.starts_with("m=video ")) {
    if (c.video_m_line) {
      return base::fail(errors::kDuplicateVideo);
    }
    c.video_m_line = std::string(line);
    in_video = true;
    return {};
  }
  if (line.starts_with("m=")) {
    if (line.size() < 14 || !line.starts_with("m=application ") || c.application_seen) {
      return base::fail(errors::kInvalidMedia, std::string(line.substr(0, 32)));
    }
    c.application_seen = true;
    in_video = false;
  } else if (in_video && line.starts_with("a=mid:")) {
    c.video_mid = std::string(line.substr(6));
    return {};
  } else if (in_video && whitelisted_video_line(line)) {
    c.video_lines.emplace_back(line);
    return {};
  }
  read_general(line, c);
  return {};
}

base::Result<Collected> scan(std::string_view sdp, bool video) {
  Collected c;
  bool in_video = false;
  for (std::string_view line : sdp_text::split_lines_lf(sdp)) {
    line = sdp_text::strip_trailing_cr(line);
    if (line.size() < 2) {
      continue;
    }
    if (!video) {
      read_general(line, c);
    } else if (auto ok = read_video_session_line(line, in_video, c); !ok) {
      return base::fail(ok.error());
    }
  }
  if (video && !c.application_seen) {
    return base::fail(errors::kMissingApplication);
  }
  if (!c.ice_ufrag) {
    return base::fail(errors::kMissingIceUfrag);
  }
  if (!c.ice_pwd) {
    return base::fail(errors::kMissingIcePwd);
  }
  if (!c.fingerprint) {
    return base::fail(errors::kMissingSha256DtlsFingerprint);
  }
  return c;
}

// Extension values of one candidate, each kept only when valid; later pairs replace earlier.
struct Extensions {
  std::optional<std::string_view> raddr, rport, tcptype, generation, ufrag, network_id,
      network_cost;
};

Extensions read_extensions(const std::vector<std::string_view>& f, bool host, bool tcp,
                           std::string_view session_ufrag) {
  Extensions e;
  auto digits = [](std::string_view v, std::size_t max) {
    return v.size() <= max && sdp_text::is_digits(v);
  };
  const bool ufrag_usable = session_ufrag.size() >= 4 && session_ufrag.size() <= 32 &&
                            sdp_text::is_ice_chars(session_ufrag);
  for (std::size_t i = 8; f.size() >= 10 && i + 1 < f.size(); i += 2) {
    const std::string_view key = f[i];
    const std::string_view v = f[i + 1];
    if (key == "raddr" && !host && is_valid_ip(v)) {
      e.raddr = v;
    } else if (key == "rport" && !host && parse_decimal(v, 65535)) {
      e.rport = v;
    } else if (key == "tcptype" && tcp && (v == "active" || v == "passive" || v == "so")) {
      e.tcptype = v;
    } else if (key == "generation" && digits(v, 5)) {
      e.generation = v;
    } else if (key == "network-id" && digits(v, 5)) {
      e.network_id = v;
    } else if (key == "network-cost" && digits(v, 3)) {
      e.network_cost = v;
    } else if (key == "ufrag" && ufrag_usable && v == session_ufrag) {
      e.ufrag = v;
    }
  }
  return e;
}

// The taken extensions in the order the candidate grammar requires.
std::string format_extensions(const Extensions& e, bool relay, bool tcp) {
  std::string out;
  if (e.raddr && e.rport) {
    // A relayed candidate's related address is our own host or reflexive address. ICE does
    // not need it (RFC 8839 §5.1: it serves diagnostics), so it is not handed to the peer.
    out += " raddr " + (relay ? std::string("0.0.0.0") : std::string(*e.raddr));
    out += " rport " + (relay ? std::string("0") : std::to_string(*parse_decimal(*e.rport, 65535)));
  }
  const std::pair<std::string_view, std::string_view> tail[] = {
      {" tcptype ", e.tcptype.value_or(tcp ? "passive" : "")},
      {" generation ", e.generation.value_or("")},
      {" ufrag ", e.ufrag.value_or("")},
      {" network-id ", e.network_id.value_or("")},
      {" network-cost ", e.network_cost.value_or("")},
  };
  for (const auto& [key, v] : tail) {
    if (!v.empty()) {
      out.append(key).append(v);
    }
  }
  return out;
}

// One candidate value in the canonical form, or nothing when it cannot be used.
std::optional<std::string> normalize_candidate(std::string_view value,
                                               std::string_view session_ufrag) {
  const auto f = split_whitespace(value);
  if (f.size() < 8 || f[1] != "1" || f[6] != "typ") {
    return std::nullopt;
  }
  std::string foundation(f[0]);
  if (foundation.size() > 32 || !base::is_hex(foundation)) {
    const auto digest = base::sha256(base::as_bytes(foundation));
    foundation = base::hex_lower(base::ByteView(digest.data(), 8));
  }
  const std::string transport = base::ascii_lower(f[2]);
  const auto priority = parse_decimal(f[3], 0xffffffffu);
  const auto port = parse_decimal(f[5], 65535);
  const std::string_view type = f[7];
  const bool host = type == "host";
  const bool type_ok = host || type == "srflx" || type == "prflx" || type == "relay";
  const bool address_ok = is_valid_ip(f[4]) || (host && is_mdns_local(f[4]));
  if ((transport != "udp" && transport != "tcp") || !priority || *priority == 0 || !address_ok ||
      !port || *port == 0 || !type_ok) {
    return std::nullopt;
  }
  const Extensions e = read_extensions(f, host, transport == "tcp", session_ufrag);
  return foundation + " 1 " + transport + " " + std::to_string(*priority) + " " +
         std::string(f[4]) + " " + std::to_string(*port) + " typ " + std::string(type) +
         format_extensions(e, type == "relay", transport == "tcp");
}

std::vector<std::string> normalize_candidates(const Collected& c) {
  std::vector<std::string> out;
  for (const std::string& value : c.candidates) {
    auto candidate = normalize_candidate(value, *c.ice_ufrag);
    if (candidate && std::find(out.begin(), out.end(), *candidate) == out.end()) {
      out.push_back(std::move(*candidate));
      if (out.size() == kMaxCandidates) {
        break;
      }
    }
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out.append(line).append("\r\n");
  }
  return out;
}

// The fixed description around the collected values; `setup` is the role we take.
std::vector<std::string> assemble(const Collected& c, const std::string& setup,
                                  const std::vector<std::string>& candidates) {
  const std::string connection =
      "c=IN IP" + std::string(1, c.connection_family) + " " + c.connection_address;
  // The video section repeats these, as BUNDLE (RFC 8843) and the video rules expect.
  const std::vector<std::string> shared = {connection, "a=ice-ufrag:" + *c.ice_ufrag,
                                           "a=ice-pwd:" + *c.ice_pwd,
                                           "a=fingerprint:" + *c.fingerprint, "a=setup:" + setup};
  std::vector<std::string> lines = {
      "v=0",
      "o=- " + c.session_id + " " + c.session_version + " IN IP" + c.origin_family + " " +
          c.origin_address,
      "s=-",
      "t=0 0",
      c.video_m_line ? "a=group:BUNDLE 0 1" : "a=group:BUNDLE 0",
      "a=msid-semantic: WMS *",
      "m=application " + c.data_port + " UDP/DTLS/SCTP webrtc-datachannel",
  };
  lines.insert(lines.end(), shared.begin(), shared.end());
  lines.push_back("a=mid:0");
  lines.push_back("a=sctp-port:" + c.sctp_port);
  if (c.max_message_size) {
    lines.push_back("a=max-message-size:" + *c.max_message_size);
  }
  for (const std::string& candidate : candidates) {
    lines.push_back("a=candidate:" + candidate);
  }
  lines.push_back("a=end-of-candidates");
  if (c.video_m_line) {
    lines.push_back(*c.video_m_line);
    lines.insert(lines.end(), shared.begin(), shared.end());
    lines.push_back("a=mid:1");
    lines.insert(lines.end(), c.video_lines.begin(), c.video_lines.end());
  }
  return lines;
}

}  // namespace

base::Result<NormalizedSdp> normalize_local_sdp_with_options(std::string_view sdp,
                                                             std::string_view kind, bool video) {
  auto collected = scan(sdp, video);
  if (!collected) {
    return base::fail(collected.error());
  }
  const Collected& c = *collected;
  // RFC 5763 §5: the offerer leaves the DTLS role open; the answerer picks one.
  const std::string setup =
      kind == "offer" ? "actpass" : (c.setup == "passive" ? "passive" : "active");
  const std::vector<std::string> candidates = normalize_candidates(c);
  if (candidates.empty()) {
    return base::fail(errors::kNoIceCandidates);
  }
  if (c.video_m_line && !c.video_mid) {
    return base::fail(errors::kMissingVideoMid);
  }
  NormalizedSdp out;
  out.sdp = join_lines(assemble(c, setup, candidates));
  out.mids.push_back({"0", c.data_mid});
  if (c.video_m_line) {
    out.mids.push_back({"1", *c.video_mid});
  }
  if (auto checked = validate_center_sdp_with_options(out.sdp, kind, video); !checked) {
    return base::fail(checked.error());
  }
  return out;
}

}  // namespace quillmere::private_link
