#include "platform/webrtc/rtp/rtcp.hpp"

#include "platform/webrtc/rtp/errors.hpp"
#include "platform/webrtc/rtp/internal/bytes_io.hpp"

namespace webrtc::rtp {

using internal::get16;
using internal::get24;
using internal::get32;
using internal::put16;
using internal::put24;
using internal::put32;
using internal::put8;

namespace {

constexpr std::uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kRtpfb = 205, kPsfb = 206;
constexpr std::uint8_t kFmtNack = 1, kFmtTwcc = 15, kFmtPli = 1, kFmtFir = 4, kFmtAfb = 15;

base::Error short_error(const char* what) {
  return base::Error{errors::kRtcpTooShort, what};
}
base::Error bad_error(const char* what) {
  return base::Error{errors::kRtcpBadPacket, what};
}

// One packet: the 5-bit count, the type and its bytes after the 4-byte header, padding removed.
struct Raw {
  std::uint8_t count;
  std::uint8_t type;
  base::ByteView body;
  base::ByteView whole;
};

base::Result<std::vector<ReportBlock>> parse_reports(base::ByteView b, std::size_t count) {
  if (b.size() < 24 * count) {
    return base::fail(short_error("report blocks"));
  }
  std::vector<ReportBlock> out;
  for (std::size_t i = 0; i < count; ++i) {
    const base::ByteView r = b.subspan(24 * i, 24);
    ReportBlock block;
    block.ssrc = get32(r, 0);
    block.fraction_lost = r[4];
    const std::uint32_t lost = get24(r, 5);
    block.cumulative_lost = static_cast<std::int32_t>(lost << 8) >> 8;  // sign-extend 24 bits
    block.highest_sequence = get32(r, 8);
    block.jitter = get32(r, 12);
    block.last_sr = get32(r, 16);
    block.delay_since_last_sr = get32(r, 20);
    out.push_back(block);
  }
  return out;
}

base::Result<RtcpPacket> parse_sr(const Raw& p) {
  if (p.body.size() < 24) {
    return base::fail(short_error("sender report"));
  }
  SenderReport sr;
  sr.ssrc = get32(p.body, 0);
  sr.ntp_time = (std::uint64_t{get32(p.body, 4)} << 32) | get32(p.body, 8);
  sr.rtp_time = get32(p.body, 12);
  sr.packet_count = get32(p.body, 16);
  sr.octet_count = get32(p.body, 20);
  auto reports = parse_reports(p.body.subspan(24), p.count);
  if (!reports) {
    return base::fail(std::move(reports.error()));
  }
  sr.reports = std::move(*reports);
  return sr;
}

base::Result<RtcpPacket> parse_rr(const Raw& p) {
  if (p.body.size() < 4) {
    return base::fail(short_error("receiver report"));
  }
  ReceiverReport rr;
  rr.ssrc = get32(p.body, 0);
  auto reports = parse_reports(p.body.subspan(4), p.count);
  if (!reports) {
    return base::fail(std::move(reports.error()));
  }
  rr.reports = std::move(*reports);
  return rr;
}

base::Result<RtcpPacket> parse_sdes(const Raw& p) {
  Sdes sdes;
  std::size_t at = 0;
  const base::ByteView b = p.body;
  for (std::size_t c = 0; c < p.count; ++c) {
    if (at + 4 > b.size()) {
      return base::fail(short_error("SDES chunk"));
    }
    SdesChunk chunk{get32(b, at), {}};
    at += 4;
    while (true) {
      if (at >= b.size()) {
        return base::fail(short_error("SDES item"));
      }
      if (b[at] == 0) {
        break;
      }
      if (at + 2 > b.size() || at + 2 + b[at + 1] > b.size()) {
        return base::fail(short_error("SDES item"));
      }
      const auto* text = reinterpret_cast<const char*>(b.data() + at + 2);
      chunk.items.push_back({b[at], std::string(text, b[at + 1])});
      at += 2 + b[at + 1];
    }
    at = (at + 4) & ~std::size_t{3};  // the terminating null and padding to a word boundary
    if (at > b.size()) {
      return base::fail(short_error("SDES padding"));
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

base::Result<RtcpPacket> parse_bye(const Raw& p) {
  if (p.body.size() < 4 * std::size_t{p.count}) {
    return base::fail(short_error("BYE sources"));
  }
  Bye bye;
  for (std::size_t i = 0; i < p.count; ++i) {
    bye.ssrcs.push_back(get32(p.body, 4 * i));
  }
  const std::size_t at = 4 * std::size_t{p.count};
  if (at < p.body.size()) {
    const std::size_t length = p.body[at];
    if (at + 1 + length > p.body.size()) {
      return base::fail(short_error("BYE reason"));
    }
    bye.reason.assign(reinterpret_cast<const char*>(p.body.data() + at + 1), length);
  }
  return bye;
}

base::Result<RtcpPacket> parse_nack(const Raw& p) {
  Nack nack{get32(p.body, 0), get32(p.body, 4), {}};
  for (std::size_t at = 8; at + 4 <= p.body.size(); at += 4) {
    const std::uint16_t pid = get16(p.body, at);
    const std::uint16_t blp = get16(p.body, at + 2);
    nack.lost.push_back(pid);
    for (int bit = 0; bit < 16; ++bit) {
      if ((blp >> bit) & 1) {
        nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
      }
    }
  }
  return nack;
}

base::Result<RtcpPacket> parse_fir(const Raw& p) {
  Fir fir{get32(p.body, 0), {}};
  if (get32(p.body, 4) != 0) {
    return base::fail(bad_error("FIR media source must be 0"));
  }
  for (std::size_t at = 8; at + 8 <= p.body.size(); at += 8) {
    fir.entries.push_back({get32(p.body, at), p.body[at + 4]});
  }
  return fir;
}

base::Result<RtcpPacket> parse_remb(const Raw& p) {
  const base::ByteView b = p.body;
  if (b.size() < 16 || b[8] != 'R' || b[9] != 'E' || b[10] != 'M' || b[11] != 'B') {
    return UnknownRtcp{kPsfb, p.count, base::Bytes(p.whole.begin(), p.whole.end())};
  }
  Remb remb;
  remb.sender_ssrc = get32(b, 0);
  const std::size_t count = b[12];
  const unsigned exponent = b[13] >> 2;
  const std::uint64_t mantissa = get24(b, 13) & 0x3ffff;
  if (exponent > 46) {
    return base::fail(bad_error("REMB exponent"));  // keeps the value in 64 bits
  }
  remb.bitrate_bps = mantissa << exponent;
  if (b.size() < 16 + 4 * count) {
    return base::fail(short_error("REMB sources"));
  }
  for (std::size_t i = 0; i < count; ++i) {
    remb.ssrcs.push_back(get32(b, 16 + 4 * i));
  }
  return remb;
}

base::Result<RtcpPacket> parse_twcc(const Raw& p, const RtcpLimits& limits) {
  const base::ByteView b = p.body;
  if (b.size() < 16) {
    return base::fail(short_error("transport feedback"));
  }
  TransportFeedback fb;
  fb.sender_ssrc = get32(b, 0);
  fb.media_ssrc = get32(b, 4);
  fb.base_sequence = get16(b, 8);
  const std::size_t count = get16(b, 10);
  fb.reference_time = static_cast<std::int32_t>(get24(b, 12) << 8) >> 8;
  fb.feedback_count = b[15];
  if (count > limits.max_feedback_statuses) {
    return base::fail(bad_error("too many statuses"));
  }
  std::vector<std::uint8_t> symbols;
  std::size_t at = 16;
  while (symbols.size() < count) {
    if (at + 2 > b.size()) {
      return base::fail(short_error("status chunks"));
    }
    const std::uint16_t chunk = get16(b, at);
    at += 2;
    if ((chunk & 0x8000) == 0) {
      const std::size_t run = chunk & 0x1fff;
      const auto symbol = static_cast<std::uint8_t>((chunk >> 13) & 3);
      for (std::size_t i = 0; i < run && symbols.size() < count; ++i) {
        symbols.push_back(symbol);
      }
    } else if ((chunk & 0x4000) == 0) {
      for (int i = 13; i >= 0 && symbols.size() < count; --i) {
        symbols.push_back((chunk >> i) & 1);
      }
    } else {
      for (int i = 12; i >= 0 && symbols.size() < count; i -= 2) {
        symbols.push_back((chunk >> i) & 3);
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    PacketStatus s{static_cast<std::uint16_t>(fb.base_sequence + i), symbols[i] != 0, 0};
    if (symbols[i] == 1) {
      if (at + 1 > b.size()) {
        return base::fail(short_error("receive delta"));
      }
      s.delta_ticks = b[at++];
    } else if (symbols[i] == 2) {
      if (at + 2 > b.size()) {
        return base::fail(short_error("receive delta"));
      }
      s.delta_ticks = static_cast<std::int16_t>(get16(b, at));
      at += 2;
    } else if (symbols[i] == 3) {
      return base::fail(bad_error("reserved status symbol"));
    }
    fb.packets.push_back(s);
  }
  return fb;
}

base::Result<RtcpPacket> parse_one(const Raw& p, const RtcpLimits& limits) {
  const bool feedback = p.type == kRtpfb || p.type == kPsfb;
  if (feedback && p.body.size() < 8) {
    return base::fail(short_error("feedback header"));
  }
  switch (p.type) {
    case kSr:
      return parse_sr(p);
    case kRr:
      return parse_rr(p);
    case kSdes:
      return parse_sdes(p);
    case kBye:
      return parse_bye(p);
    case kRtpfb:
      if (p.count == kFmtNack) {
        return parse_nack(p);
      }
      if (p.count == kFmtTwcc) {
        return parse_twcc(p, limits);
      }
      break;
    case kPsfb:
      if (p.count == kFmtPli) {
        return Pli{get32(p.body, 0), get32(p.body, 4)};
      }
      if (p.count == kFmtFir) {
        return parse_fir(p);
      }
      if (p.count == kFmtAfb) {
        return parse_remb(p);
      }
      break;
    default:
      break;
  }
  return UnknownRtcp{p.type, p.count, base::Bytes(p.whole.begin(), p.whole.end())};
}

}  // namespace

base::Result<std::vector<RtcpPacket>> parse_rtcp(base::ByteView bytes, RtcpLimits limits) {
  std::vector<RtcpPacket> out;
  std::size_t at = 0;
  if (bytes.empty()) {
    return base::fail(short_error("empty compound"));
  }
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) {
      return base::fail(short_error("RTCP header"));
    }
    if ((bytes[at] >> 6) != 2) {
      return base::fail(base::Error{errors::kBadVersion, "RTCP version"});
    }
    const std::size_t length = 4 * (std::size_t{get16(bytes, at + 2)} + 1);
    if (length > bytes.size() - at) {
      return base::fail(short_error("RTCP length word"));
    }
    if (out.size() >= limits.max_packets) {
      return base::fail(bad_error("too many packets"));
    }
    const base::ByteView whole = bytes.subspan(at, length);
    base::ByteView body = whole.subspan(4);
    if ((whole[0] & 0x20) != 0) {
      const std::size_t pad = whole.back();
      if (pad == 0 || pad > body.size()) {
        return base::fail(bad_error("RTCP padding"));
      }
      body = body.first(body.size() - pad);
    }
    auto packet =
        parse_one(Raw{static_cast<std::uint8_t>(whole[0] & 0x1f), whole[1], body, whole}, limits);
    if (!packet) {
      return base::fail(std::move(packet.error()));
    }
    out.push_back(std::move(*packet));
    at += length;
  }
  return out;
}

namespace {

// Starts a packet; finish() writes the length word once the body is in place.
std::size_t begin(base::Bytes& out, std::size_t count, std::uint8_t type) {
  const std::size_t start = out.size();
  put8(out, 0x80 | count);
  put8(out, type);
  put16(out, 0);
  return start;
}
void finish(base::Bytes& out, std::size_t start) {
  while ((out.size() - start) % 4 != 0) {
    out.push_back(0);
  }
  internal::set16(out, start + 2, (out.size() - start) / 4 - 1);
}

void put_reports(base::Bytes& out, const std::vector<ReportBlock>& reports) {
  for (const ReportBlock& r : reports) {
    put32(out, r.ssrc);
    put8(out, r.fraction_lost);
    put24(out, static_cast<std::uint32_t>(r.cumulative_lost) & 0xffffff);
    put32(out, r.highest_sequence);
    put32(out, r.jitter);
    put32(out, r.last_sr);
    put32(out, r.delay_since_last_sr);
  }
}

// Pairs of first lost sequence and a bitmask of the 16 after it (RFC 4585 §6.2.1).
void put_nack(base::Bytes& out, const Nack& n) {
  put32(out, n.sender_ssrc);
  put32(out, n.media_ssrc);
  std::size_t i = 0;
  while (i < n.lost.size()) {
    const std::uint16_t pid = n.lost[i++];
    std::uint16_t blp = 0;
    while (i < n.lost.size()) {
      const auto d = static_cast<std::uint16_t>(n.lost[i] - pid);
      if (d < 1 || d > 16) {
        break;
      }
      blp |= static_cast<std::uint16_t>(1U << (d - 1));
      ++i;
    }
    put16(out, pid);
    put16(out, blp);
  }
}

void put_twcc(base::Bytes& out, const TransportFeedback& fb) {
  put32(out, fb.sender_ssrc);
  put32(out, fb.media_ssrc);
  put16(out, fb.base_sequence);
  put16(out, fb.packets.size());
  put24(out, static_cast<std::uint32_t>(fb.reference_time) & 0xffffff);
  put8(out, fb.feedback_count);
  const auto symbol = [](const PacketStatus& s) -> unsigned {
    if (!s.received) {
      return 0;
    }
    return s.delta_ticks >= 0 && s.delta_ticks <= 255 ? 1 : 2;
  };
  for (std::size_t i = 0; i < fb.packets.size(); i += 7) {  // two-bit status vector chunks
    unsigned chunk = 0xC000;
    for (std::size_t j = 0; j < 7 && i + j < fb.packets.size(); ++j) {
      chunk |= symbol(fb.packets[i + j]) << (12 - 2 * j);
    }
    put16(out, chunk);
  }
  for (const PacketStatus& s : fb.packets) {
    if (symbol(s) == 1) {
      put8(out, static_cast<std::uint32_t>(s.delta_ticks));
    }
    if (symbol(s) == 2) {
      put16(out, static_cast<std::uint32_t>(s.delta_ticks) & 0xffff);
    }
  }
}

void put_remb(base::Bytes& out, const Remb& r) {
  put32(out, r.sender_ssrc);
  put32(out, 0);
  out.insert(out.end(), {'R', 'E', 'M', 'B'});
  put8(out, r.ssrcs.size());
  unsigned exponent = 0;
  std::uint64_t mantissa = r.bitrate_bps;
  while (mantissa > 0x3ffff) {
    mantissa >>= 1;
    ++exponent;
  }
  put24(out, (exponent << 18) | static_cast<std::uint32_t>(mantissa));
  for (std::uint32_t s : r.ssrcs) {
    put32(out, s);
  }
}

bool counts_fit(const RtcpPacket& packet) {
  if (const auto* sr = std::get_if<SenderReport>(&packet)) {
    return sr->reports.size() <= 31;
  }
  if (const auto* rr = std::get_if<ReceiverReport>(&packet)) {
    return rr->reports.size() <= 31;
  }
  if (const auto* bye = std::get_if<Bye>(&packet)) {
    return bye->ssrcs.size() <= 31 && bye->reason.size() <= 255;
  }
  if (const auto* sdes = std::get_if<Sdes>(&packet)) {
    if (sdes->chunks.size() > 31) {
      return false;
    }
    for (const auto& c : sdes->chunks) {
      for (const auto& item : c.items) {
        if (item.type == 0 || item.text.size() > 255) {
          return false;
        }
      }
    }
  }
  if (const auto* remb = std::get_if<Remb>(&packet)) {
    return remb->ssrcs.size() <= 255;
  }
  if (const auto* fb = std::get_if<TransportFeedback>(&packet)) {
    return fb->packets.size() <= 0xffff;
  }
  if (const auto* u = std::get_if<UnknownRtcp>(&packet)) {
    return u->bytes.size() % 4 == 0;
  }
  return true;
}

void put_packet(base::Bytes& out, const RtcpPacket& packet) {
  std::visit(
      [&out](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          const std::size_t s = begin(out, p.reports.size(), kSr);
          put32(out, p.ssrc);
          put32(out, static_cast<std::uint32_t>(p.ntp_time >> 32));
          put32(out, static_cast<std::uint32_t>(p.ntp_time));
          put32(out, p.rtp_time);
          put32(out, p.packet_count);
          put32(out, p.octet_count);
          put_reports(out, p.reports);
          finish(out, s);
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          const std::size_t s = begin(out, p.reports.size(), kRr);
          put32(out, p.ssrc);
          put_reports(out, p.reports);
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Sdes>) {
          const std::size_t s = begin(out, p.chunks.size(), kSdes);
          for (const SdesChunk& c : p.chunks) {
            put32(out, c.ssrc);
            for (const SdesItem& item : c.items) {
              put8(out, item.type);
              put8(out, item.text.size());
              out.insert(out.end(), item.text.begin(), item.text.end());
            }
            do {  // at least one null octet ends the chunk, then pad to a word
              out.push_back(0);
            } while ((out.size() - s) % 4 != 0);
          }
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Bye>) {
          const std::size_t s = begin(out, p.ssrcs.size(), kBye);
          for (std::uint32_t ssrc : p.ssrcs) {
            put32(out, ssrc);
          }
          if (!p.reason.empty()) {
            put8(out, p.reason.size());
            out.insert(out.end(), p.reason.begin(), p.reason.end());
          }
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Nack>) {
          const std::size_t s = begin(out, kFmtNack, kRtpfb);
          put_nack(out, p);
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Pli>) {
          const std::size_t s = begin(out, kFmtPli, kPsfb);
          put32(out, p.sender_ssrc);
          put32(out, p.media_ssrc);
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Fir>) {
          const std::size_t s = begin(out, kFmtFir, kPsfb);
          put32(out, p.sender_ssrc);
          put32(out, 0);
          for (const FirEntry& e : p.entries) {
            put32(out, e.ssrc);
            put8(out, e.sequence);
            put24(out, 0);
          }
          finish(out, s);
        } else if constexpr (std::is_same_v<T, Remb>) {
          const std::size_t s = begin(out, kFmtAfb, kPsfb);
          put_remb(out, p);
          finish(out, s);
        } else if constexpr (std::is_same_v<T, TransportFeedback>) {
          const std::size_t s = begin(out, kFmtTwcc, kRtpfb);
          put_twcc(out, p);
          finish(out, s);
        } else {
          out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        }
      },
      packet);
}

}  // namespace

base::Result<base::Bytes> serialize_rtcp(const std::vector<RtcpPacket>& packets) {
  base::Bytes out;
  for (const RtcpPacket& packet : packets) {
    if (!counts_fit(packet)) {
      return base::fail(bad_error("a count does not fit its field"));
    }
    put_packet(out, packet);
  }
  if (out.size() > 4 * 0x10000) {
    return base::fail(bad_error("compound too large"));
  }
  return out;
}

}  // namespace webrtc::rtp
