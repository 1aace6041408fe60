#include "src/private_link/sdp/candidate.hpp"

#include <array>

#include "platform/base/ascii.hpp"
#include "src/private_link/sdp/sdp_text.hpp"

namespace quillmere::private_link {
namespace {

using sdp_text::is_bounded_decimal;

constexpr std::string_view kCandidatePrefix = "a=candidate:";

bool is_candidate_type(std::string_view type) {
  return type == "host" || type == "srflx" || type == "prflx" || type == "relay";
}

bool head_fields_valid(const std::vector<std::string_view>& f) {
  const std::string_view foundation = f[0];
  if (foundation.size() > 32 || !base::is_hex(foundation) || f[1] != "1") {
    return false;
  }
  if (!base::ascii_iequals(f[2], "udp") && !base::ascii_iequals(f[2], "tcp")) {
    return false;
  }
  if (!is_bounded_decimal(f[3], 10, true, 1, 4294967295u) || f[6] != "typ" ||
      !is_candidate_type(f[7])) {
    return false;
  }
  const bool address_ok = is_valid_ip(f[4]) || (f[7] == "host" && is_mdns_local(f[4]));
  return address_ok && is_bounded_decimal(f[5], 5, true, 1, 65535);
}

bool extension_value_valid(std::string_view key, std::string_view value) {
  if (key == "tcptype") {
    return value == "active" || value == "passive" || value == "so";
  }
  if (key == "generation" || key == "network-id") {
    return value.size() <= 5 && sdp_text::is_digits(value);
  }
  if (key == "ufrag") {
    return value.size() >= 4 && value.size() <= 32 && sdp_text::is_ice_chars(value);
  }
  return value.size() <= 3 && sdp_text::is_digits(value);  // network-cost
}

// Fields of a candidate line after "a=candidate:", split at runs of white space.
std::vector<std::string_view> candidate_line_fields(std::string_view line) {
  if (line.size() < kCandidatePrefix.size() || !line.starts_with(kCandidatePrefix)) {
    return {};
  }
  return sdp_text::split_whitespace(line.substr(kCandidatePrefix.size()));
}

// The field after the first exact "typ", if any.
std::optional<std::string_view> type_after_typ(const std::vector<std::string_view>& fields) {
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] == "typ") {
      return fields[i + 1];
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_and_validate_candidate(std::string_view value) {
  const auto f = sdp_text::split_at(value, ' ');
  if (f.size() < 8 || !head_fields_valid(f)) {
    return std::nullopt;
  }
  std::size_t at = 8;
  if (f.size() >= 12 && f[8] == "raddr" && f[10] == "rport") {
    if (f[7] == "host" || !is_valid_ip(f[9]) || !is_bounded_decimal(f[11], 5, true, 0, 65535)) {
      return std::nullopt;
    }
    at = 12;
  }
  static constexpr std::array<std::string_view, 5> kOrder = {"tcptype", "generation", "ufrag",
                                                             "network-id", "network-cost"};
  bool has_tcptype = false;
  std::string ufrag;
  std::size_t next_key = 0;
  while (at + 1 < f.size()) {
    std::size_t k = next_key;
    while (k < kOrder.size() && kOrder[k] != f[at]) {
      ++k;
    }
    if (k == kOrder.size() || !extension_value_valid(f[at], f[at + 1])) {
      return std::nullopt;
    }
    has_tcptype = has_tcptype || k == 0;
    if (k == 2) {
      ufrag = std::string(f[at + 1]);
    }
    next_key = k + 1;
    at += 2;
  }
  if (at != f.size() || has_tcptype != base::ascii_iequals(f[2], "tcp")) {
    return std::nullopt;
  }
  return ufrag;
}

std::vector<RemoteCandidate> extract_remote_candidates(std::string_view sdp) {
  std::vector<RemoteCandidate> out;
  for (std::string_view line : sdp_text::split_lines_lf(sdp)) {
    line = sdp_text::strip_trailing_cr(line);
    const auto fields = candidate_line_fields(line);
    if (fields.size() < 8) {
      continue;
    }
    const auto ip = parse_ip_literal(fields[4]);
    const auto port = sdp_text::parse_decimal(fields[5], 65535);
    if (!ip || !port) {
      continue;
    }
    std::string type = base::ascii_lower(type_after_typ(fields).value_or("host"));
    out.push_back({{*ip, static_cast<std::uint16_t>(*port)}, std::move(type)});
  }
  return out;
}

std::string filter_sdp_candidates_relay_only(std::string_view sdp) {
  // Any "typ" followed by "relay" counts, not only the first one.
  auto is_relay = [](const std::vector<std::string_view>& fields) {
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "typ" && base::ascii_iequals(fields[i + 1], "relay")) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string_view> kept;
  bool any_relay = false;
  for (std::string_view line : sdp_text::split_lines_lf(sdp)) {
    line = sdp_text::strip_trailing_cr(line);
    const bool candidate =
        line.size() >= kCandidatePrefix.size() && line.starts_with(kCandidatePrefix);
    if (candidate && !is_relay(candidate_line_fields(line))) {
      continue;
    }
    any_relay = any_relay || candidate;
    kept.push_back(line);
  }
  if (!any_relay) {
    return std::string(sdp);
  }
  std::string out;
  for (std::string_view line : kept) {
    out.append(line).append("\r\n");
  }
  return out;
}

}  // namespace quillmere::private_link
