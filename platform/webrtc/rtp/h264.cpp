#include "platform/webrtc/rtp/h264.hpp"

#include <algorithm>

#include "platform/webrtc/rtp/errors.hpp"

namespace webrtc::rtp {

namespace {

constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;
constexpr std::uint8_t kStart = 0x80, kEnd = 0x40;

base::Error bad_payload(const char* what) {
  return base::Error{errors::kH264BadPayload, what};
}

std::uint8_t nal_type(std::uint8_t header) {
  return header & 0x1f;
}

}  // namespace

std::vector<base::ByteView> split_annex_b(base::ByteView s) {
  std::vector<base::ByteView> units;
  std::size_t begin = std::string::npos;
  std::size_t i = 0;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (begin != std::string::npos) {
        std::size_t end = i;
        while (end > begin && s[end - 1] == 0) {
          --end;  // trailing zeros belong to the start code
        }
        if (end > begin) {
          units.push_back(s.subspan(begin, end - begin));
        }
      }
      i += 3;
      begin = i;
      continue;
    }
    ++i;
  }
  if (begin != std::string::npos && begin < s.size()) {
    units.push_back(s.subspan(begin));
  }
  return units;
}

namespace {

void put_fragments(base::ByteView nal, std::size_t max_payload, std::vector<base::Bytes>& out) {
  const std::uint8_t indicator = (nal[0] & 0xe0) | kFuA;
  const std::uint8_t type = nal_type(nal[0]);
  const std::size_t chunk = max_payload - 2;
  for (std::size_t at = 1; at < nal.size(); at += chunk) {
    const std::size_t n = std::min(chunk, nal.size() - at);
    std::uint8_t header = type;
    if (at == 1) {
      header |= kStart;
    }
    if (at + n == nal.size()) {
      header |= kEnd;
    }
    base::Bytes p{indicator, header};
    p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
             nal.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(p));
  }
}

// Writes units [first, last) as one STAP-A, or as a single NAL unit packet when alone.
void put_aggregate(const std::vector<base::ByteView>& units, std::size_t first, std::size_t last,
                   std::vector<base::Bytes>& out) {
  if (last - first == 1) {
    out.emplace_back(units[first].begin(), units[first].end());
    return;
  }
  std::uint8_t f_nri = 0;
  for (std::size_t i = first; i < last; ++i) {
    f_nri = static_cast<std::uint8_t>((f_nri & 0x80) | (units[i][0] & 0x80) |
                                      std::max<std::uint8_t>(f_nri & 0x60, units[i][0] & 0x60));
  }
  base::Bytes p{static_cast<std::uint8_t>(f_nri | kStapA)};
  for (std::size_t i = first; i < last; ++i) {
    p.push_back(static_cast<std::uint8_t>(units[i].size() >> 8));
    p.push_back(static_cast<std::uint8_t>(units[i].size()));
    p.insert(p.end(), units[i].begin(), units[i].end());
  }
  out.push_back(std::move(p));
}

}  // namespace

base::Result<std::vector<base::Bytes>> packetize_h264(const std::vector<base::ByteView>& units,
                                                      std::size_t max_payload,
                                                      std::size_t max_packets) {
  if (units.empty() || max_payload < 64) {
    return base::fail(errors::kH264BadAccessUnit, "no NAL unit or tiny payload");
  }
  std::vector<base::Bytes> out;
  std::size_t i = 0;
  while (i < units.size()) {
    if (units[i].empty()) {
      return base::fail(errors::kH264BadAccessUnit, "empty NAL");
    }
    if (units[i].size() > max_payload) {
      put_fragments(units[i], max_payload, out);
      ++i;
    } else {
      std::size_t size = 1 + 2 + units[i].size();  // STAP-A header plus one sized unit
      std::size_t j = i + 1;
      while (j < units.size() && !units[j].empty() && size + 2 + units[j].size() <= max_payload &&
             units[j].size() <= 0xffff) {
        size += 2 + units[j].size();
        ++j;
      }
      put_aggregate(units, i, j, out);
      i = j;
    }
    if (out.size() > max_packets) {
      return base::fail(errors::kTooLarge, "access unit needs too many packets");
    }
  }
  return out;
}

base::Result<std::vector<base::Bytes>> depacketize_h264(const std::vector<base::ByteView>& payloads,
                                                        std::size_t max_bytes) {
  std::vector<base::Bytes> units;
  std::size_t total = 0;
  bool in_fragment = false;
  const auto add = [&](base::ByteView nal) -> base::Status {
    total += nal.size();
    if (nal.empty() || total > max_bytes) {
      return base::fail(bad_payload("empty or too large"));
    }
    // Aggregated and fragmented units are ordinary NAL units (RFC 6184 §5.7.1, §5.8).
    if (nal_type(nal[0]) < 1 || nal_type(nal[0]) > 23) {
      return base::fail(bad_payload("packetisation type inside a packet"));
    }
    units.emplace_back(nal.begin(), nal.end());
    return {};
  };
  for (base::ByteView p : payloads) {
    if (p.empty()) {
      return base::fail(bad_payload("empty payload"));
    }
    const std::uint8_t type = nal_type(p[0]);
    if (type != kFuA && in_fragment) {
      return base::fail(bad_payload("FU-A without end"));
    }
    if (type >= 1 && type <= 23) {
      auto s = add(p);
      if (!s) {
        return base::fail(std::move(s.error()));
      }
    } else if (type == kStapA) {
      std::size_t at = 1;
      if (p.size() < 4) {
        return base::fail(bad_payload("empty STAP-A"));
      }
      while (at < p.size()) {
        if (at + 2 > p.size()) {
          return base::fail(bad_payload("STAP-A size"));
        }
        const std::size_t n = (std::size_t{p[at]} << 8) | p[at + 1];
        at += 2;
        if (n == 0 || at + n > p.size()) {
          return base::fail(bad_payload("STAP-A unit overruns"));
        }
        auto s = add(p.subspan(at, n));
        if (!s) {
          return base::fail(std::move(s.error()));
        }
        at += n;
      }
    } else if (type == kFuA) {
      if (p.size() < 3) {
        return base::fail(bad_payload("short FU-A"));
      }
      const bool start = (p[1] & kStart) != 0;
      const bool end = (p[1] & kEnd) != 0;
      if (start == in_fragment) {
        return base::fail(bad_payload("FU-A start bit out of place"));
      }
      if (start) {
        auto s = add(
            std::array<std::uint8_t, 1>{static_cast<std::uint8_t>((p[0] & 0xe0) | nal_type(p[1]))});
        if (!s) {
          return base::fail(std::move(s.error()));
        }
      }
      total += p.size() - 2;
      if (total > max_bytes) {
        return base::fail(bad_payload("access unit too large"));
      }
      units.back().insert(units.back().end(), p.begin() + 2, p.end());
      in_fragment = !end;
    } else {
      return base::fail(bad_payload("unsupported NAL unit type"));
    }
  }
  if (in_fragment) {
    return base::fail(bad_payload("FU-A without end"));
  }
  if (units.empty()) {
    return base::fail(bad_payload("no NAL unit"));
  }
  return units;
}

base::Bytes join_annex_b(const std::vector<base::Bytes>& units) {
  base::Bytes out;
  for (const base::Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

bool contains_idr(const std::vector<base::Bytes>& units) {
  return std::any_of(units.begin(), units.end(),
                     [](const base::Bytes& u) { return !u.empty() && nal_type(u[0]) == kNalIdr; });
}

bool is_fu_continuation(base::ByteView payload) {
  return payload.size() >= 2 && nal_type(payload[0]) == kFuA && (payload[1] & kStart) == 0;
}

}  // namespace webrtc::rtp
