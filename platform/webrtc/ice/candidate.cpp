/*
 * Builds, parses and prints ICE candidates, and computes the priorities that rank them and their
 * pairs. The make functions fill a candidate from addresses already known locally, taking its
 * priority and foundation from the helpers here. Parsing runs the other way: the attribute text is
 * cut into fields, fixed positions are read first, then the optional tail, and the first error
 * ends the parse. Formatting writes the same field order back. Nothing here keeps state between
 * calls.
 */
#include "platform/webrtc/ice/candidate.hpp"

#include <algorithm>
#include <charconv>

#include "platform/base/ascii.hpp"
#include "platform/webrtc/ice/errors.hpp"

namespace webrtc::ice {

namespace {

// Counts name/value pairs, so it stands for twice as many fields.
constexpr std::size_t kMaxExtensions = 16;

// The result becomes the top byte of a candidate priority, so type outweighs local preference and
// component: any host beats any srflx, and relay comes last.
std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return 126;
    case CandidateType::prflx:
      return 110;
    case CandidateType::srflx:
      return 100;
    case CandidateType::relay:
      return 0;
  }
  return 0;
}

// Short stable text from the inputs that decide a foundation; FNV-1a, printed in decimal.
std::string foundation_of(CandidateType type, const IpAddress& base, const SocketAddress* server) {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 16777619u;
  };
  mix(static_cast<std::uint8_t>(type));
  // Only IP bytes are mixed, not ports, so two sockets on one address with the same type and
  // server share a foundation.
  for (auto b : base.bytes) {
    mix(b);
  }
  if (server != nullptr) {
    for (auto b : server->ip.bytes) {
      mix(b);
    }
  }
  return std::to_string(h);
}

bool is_ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The whole text must be digits: a sign, a space or trailing characters fail. max_digits also
// limits leading zeros, while from_chars catches overflow, so "65536" passes a limit of 5 but
// fails as a 16-bit value.
template <class T>
std::optional<T> read_number(std::string_view text, std::size_t max_digits) {
  T value{};
  if (text.empty() || text.size() > max_digits) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool visible_token(std::string_view t) {
  for (char c : t) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // reject them as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return false;
    }
  }
  return !t.empty();
}

// The views point into the caller's text and must not outlive it. Exactly one space separates
// fields, since a double space yields an empty field, which is refused.
base::Result<std::vector<std::string_view>> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    auto space = text.find(' ');
    auto field = text.substr(0, space);
    // A coarse cap on work: 8 mandatory fields, 4 for raddr and rport, and the extensions.
    // read_tail enforces the exact extension limit.
    if (fields.size() > 12 + 2 * kMaxExtensions) {
      return base::fail(errors::kCandidateTooLong, "too many fields");
    }
    if (!visible_token(field)) {
      return base::fail(errors::kCandidateBadField, "empty or invalid field");
    }
    fields.push_back(field);
    if (space == std::string_view::npos) {
      break;
    }
    text.remove_prefix(space + 1);
    if (text.empty()) {
      return base::fail(errors::kCandidateBadField, "trailing space");
    }
  }
  return fields;
}

base::Result<IpAddress> read_address(std::string_view text) {
  auto ip = IpAddress::parse(text);
  if (ip) {
    return *ip;
  }
  // RFC 8839 allows an FQDN here; we can pair only literals.
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) {
      return base::fail(errors::kCandidateBadField, "connection address");
    }
  }
  // A distinct code lets the caller tell a well-formed host name from a malformed line.
  return base::fail(errors::kCandidateUnresolved, "host name address");
}

base::Result<CandidateType> read_type(std::string_view text) {
  for (auto type :
       {CandidateType::host, CandidateType::srflx, CandidateType::prflx, CandidateType::relay}) {
    if (base::ascii_iequals(text, to_string(type))) {
      return type;
    }
  }
  return base::fail(errors::kCandidateBadField, "candidate type");
}

// Reads the optional raddr/rport pair and the extensions after "typ <type>".
base::Status read_tail(const std::vector<std::string_view>& f, std::size_t i, Candidate& c) {
  if (i < f.size() && f[i] == "raddr") {
    // With i at 8 this needs at least 12 fields, which makes the reads up to f[i + 3] valid and
    // keeps i within f.size() for the unsigned subtractions below.
    if (i + 4 > f.size() || f[i + 2] != "rport") {
      return base::fail(errors::kCandidateBadField, "raddr without rport");
    }
    auto ip = read_address(f[i + 1]);
    if (!ip) {
      return base::fail(ip.error());
    }
    auto port = read_number<std::uint16_t>(f[i + 3], 5);
    if (!port) {
      return base::fail(errors::kCandidateBadField, "rport");
    }
    c.related = SocketAddress{*ip, *port};
    i += 4;
  }
  if ((f.size() - i) % 2 != 0) {
    return base::fail(errors::kCandidateBadField, "extension without value");
  }
  if ((f.size() - i) / 2 > kMaxExtensions) {
    return base::fail(errors::kCandidateTooLong, "too many extensions");
  }
  for (; i < f.size(); i += 2) {
    c.extensions.emplace_back(std::string(f[i]), std::string(f[i + 1]));
  }
  return {};
}

}  // namespace

// read_type matches against these spellings too, so a change here alters both parsing and output.
std::string_view to_string(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return "host";
    case CandidateType::srflx:
      return "srflx";
    case CandidateType::prflx:
      return "prflx";
    case CandidateType::relay:
      return "relay";
  }
  return "host";
}

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                 std::uint16_t component) {
  // A host with local preference 65535 and component 1 gets 126 * 2^24 + 65535 * 256 + 255 =
  // 2130706431. The component must be 1 to 256, or the last term wraps.
  return (type_preference(type) << 24) + (std::uint32_t{local_preference} << 8) +
         (256u - component);
}

// g is the controlling side's priority and d the controlled side's. Swapping them changes only the
// last bit: (5, 3) gives 3 * 2^32 + 11 and (3, 5) gives 3 * 2^32 + 10. A role switch therefore
// calls for recomputing.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  std::uint64_t lo = std::min(g, d);
  std::uint64_t hi = std::max(g, d);
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

Candidate make_host_candidate(const SocketAddress& address, std::uint16_t local_preference) {
  Candidate c;
  c.type = CandidateType::host;
  c.address = address;
  c.base = address;
  c.priority = candidate_priority(c.type, local_preference);
  c.foundation = foundation_of(c.type, address.ip, nullptr);
  return c;
}

Candidate make_srflx_candidate(const SocketAddress& mapped, const SocketAddress& base,
                               const SocketAddress& server) {
  Candidate c;
  c.type = CandidateType::srflx;
  c.address = mapped;
  c.base = base;
  c.related = base;
  c.priority = candidate_priority(c.type);
  c.foundation = foundation_of(c.type, base.ip, &server);
  return c;
}

Candidate make_relay_candidate(const SocketAddress& relayed, const SocketAddress& mapped,
                               const SocketAddress& server) {
  Candidate c;
  c.type = CandidateType::relay;
  c.address = relayed;
  // A relayed candidate is its own base, because the agent sends from the base and a relayed
  // source selects the TURN path. The mapped address is kept only as the related address.
  c.base = relayed;
  c.related = mapped;
  c.priority = candidate_priority(c.type);
  c.foundation = foundation_of(c.type, relayed.ip, &server);
  return c;
}

// Leaves base unset, as the attribute carries none. Transport and component are not limited to
// what the agent supports; add_remote_candidate refuses those.
base::Result<Candidate> parse_candidate(std::string_view text) {
  if (text.size() > kMaxCandidateAttribute) {
    return base::fail(errors::kCandidateTooLong, "attribute length");
  }
  if (text.substr(0, 2) == "a=") {
    text.remove_prefix(2);
  }
  if (text.substr(0, 10) != "candidate:") {
    return base::fail(text.size() < 10 ? errors::kCandidateTooShort : errors::kCandidateBadField,
                      "no candidate: prefix");
  }
  auto fields = split_fields(text.substr(10));
  if (!fields) {
    return base::fail(fields.error());
  }
  const auto& f = *fields;
  if (f.size() < 8) {
    return base::fail(errors::kCandidateTooShort, "mandatory fields");
  }
  Candidate c;
  // all_of would accept an empty foundation, but split_fields has already refused empty fields.
  if (f[0].size() > 32 || !std::all_of(f[0].begin(), f[0].end(), is_ice_char)) {
    return base::fail(errors::kCandidateBadField, "foundation");
  }
  c.foundation = std::string(f[0]);
  auto component = read_number<std::uint16_t>(f[1], 3);
  auto priority = read_number<std::uint32_t>(f[3], 10);
  auto port = read_number<std::uint16_t>(f[5], 5);
  // These test for an empty optional, not for zero. The component bound matters because three
  // digits allow up to 999.
  if (!component || *component < 1 || *component > 256 || !priority || !port || f[6] != "typ") {
    return base::fail(errors::kCandidateBadField, "component, priority, port or typ");
  }
  c.component = *component;
  c.priority = *priority;
  c.transport = std::string(f[2]);
  for (char& ch : c.transport) {
    // Lowers ASCII letters only, independent of locale, so "UDP" is stored and later printed as
    // "udp".
    ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
  }
  auto ip = read_address(f[4]);
  if (!ip) {
    return base::fail(ip.error());
  }
  c.address = SocketAddress{*ip, *port};
  auto type = read_type(f[7]);
  if (!type) {
    return base::fail(type.error());
  }
  c.type = *type;
  if (auto tail = read_tail(f, 8, c); !tail) {
    return base::fail(tail.error());
  }
  return c;
}

// Omits the "a=" prefix, which parse_candidate treats as optional. Strings go out unescaped, so a
// space inside an extension would shift the fields when read back.
std::string format_candidate(const Candidate& c) {
  std::string out = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " +
                    c.transport + " " + std::to_string(c.priority) + " " +
                    c.address.ip.to_string() + " " + std::to_string(c.address.port) + " typ " +
                    std::string(to_string(c.type));
  if (c.related) {
    out += " raddr " + c.related->ip.to_string() + " rport " + std::to_string(c.related->port);
  }
  for (const auto& [name, value] : c.extensions) {
    out += " " + name + " " + value;
  }
  return out;
}

}  // namespace webrtc::ice
