// Two tracks joined by a scripted in-memory link on a fake clock: real H.264 access units go
// through packetisation, SRTP, loss, NACK/RTX or plain resends, and keyframe requests.

#include "platform/webrtc/rtp/video_track.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "platform/webrtc/rtp/packet.hpp"
#include "platform/webrtc/rtp/rtcp.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "tests/platform/webrtc/rtp/encoded_stream.hpp"

namespace webrtc::rtp {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMediaSsrc = 0x1000, kRtxSsrc = 0x1001, kViewerSsrc = 0x2000;

const crypto::CryptoProvider& provider() {
  static const auto p = quillmere::private_link::make_crypto_provider();
  return *p;
}

const std::vector<base::Bytes>& stream() {
  static const auto units = testing::encode_test_pattern(30, 10, "320x240");
  return units;
}

srtp::DirectionalKeys keys(bool client) {
  base::Bytes material(60);
  for (std::size_t i = 0; i < material.size(); ++i) {
    material[i] = static_cast<std::uint8_t>(i * 5);
  }
  return srtp::split_exported_keys(srtp::Profile::kAes128CmSha1_80, material, client).value();
}

struct Options {
  bool rtx = true;
  bool pli = true;
};

VideoTrackConfig host_config(const Options& o) {
  VideoTrackConfig c;
  c.ssrc = kMediaSsrc;
  if (o.rtx) {
    c.rtx_ssrc = kRtxSsrc;
    c.rtx_payload_type = 109;
  }
  c.cname = "host";
  c.transport_cc_id = 3;
  c.mid_id = 4;
  c.mid = "video";
  c.remote_payload_types = {{108, 108}};
  return c;
}

VideoTrackConfig viewer_config(const Options& o) {
  VideoTrackConfig c;
  c.ssrc = kViewerSsrc;
  c.transport_cc_id = 3;
  c.pli = o.pli;
  c.remote_payload_types = {{108, 108}, {109, 108}};
  return c;
}

struct Header {
  std::uint32_t ssrc;
  std::uint16_t seq;
};

// Drops host-to-viewer RTP packets the script picks; everything else arrives at once.
class Link {
 public:
  using Script = std::function<bool(const Header&, int first_send_offset)>;

  explicit Link(Options o = {})
      : host(VideoTrack::create(provider(), srtp::Profile::kAes128CmSha1_80, keys(true),
                                host_config(o))
                 .value()),
        viewer(VideoTrack::create(provider(), srtp::Profile::kAes128CmSha1_80, keys(false),
                                  viewer_config(o))
                   .value()) {}

  void send_all(Script drop, std::size_t frames = 0) {
    drop_ = std::move(drop);
    if (frames == 0) {
      frames = stream().size();
    }
    for (std::size_t i = 0; i < frames; ++i) {
      const auto& unit = stream()[i % stream().size()];
      ASSERT_TRUE(host.send_access_unit(unit, static_cast<std::uint32_t>(i * 3000), now));
      run_for(33ms);
    }
    run_for(2s);
  }

  void run_for(Duration d) {
    const Instant end = now + d;
    while (true) {
      pump();
      for (VideoTrack* t : {&host, &viewer}) {
        if (auto at = t->poll_timeout(); at && *at <= now) {
          t->handle_timeout(now);
        }
      }
      pump();
      if (now >= end) {
        break;
      }
      now += 5ms;
    }
  }

  void pump() {
    bool moved = true;
    while (moved) {
      moved = false;
      while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
        moved = true;
        auto status = viewer.handle_rtp(in_flight_.begin()->second, now);
        EXPECT_TRUE(status) << status.error().code;
        in_flight_.erase(in_flight_.begin());
      }
      while (auto d = host.poll_transmit()) {
        moved = true;
        if (looks_like_rtcp(*d)) {
          (void)viewer.handle_rtcp(*d, now);
          continue;
        }
        const Header h{(std::uint32_t{(*d)[8]} << 24) | (std::uint32_t{(*d)[9]} << 16) |
                           (std::uint32_t{(*d)[10]} << 8) | (*d)[11],
                       static_cast<std::uint16_t>(((*d)[2] << 8) | (*d)[3])};
        int offset = -1;
        if (h.ssrc == kMediaSsrc) {
          if (!first_seq_) {
            first_seq_ = h.seq;
          }
          offset = static_cast<std::uint16_t>(h.seq - *first_seq_);
          if (!sent_once_.insert(h.seq).second) {
            offset = -1 - offset;  // a resend
          }
        }
        largest_rtp = std::max(largest_rtp, d->size());
        if (drop_ && drop_(h, offset)) {
          continue;
        }
        if (delay) {
          in_flight_.emplace(now + delay(now), std::move(*d));
          continue;
        }
        auto status = viewer.handle_rtp(*d, now);
        EXPECT_TRUE(status) << status.error().code;
      }
      while (auto d = viewer.poll_transmit()) {
        moved = true;
        ++viewer_rtcp_datagrams;
        (void)host.handle_rtcp(*d, now);
      }
    }
    while (auto e = viewer.poll_event()) {
      viewer_events.push_back(std::move(*e));
    }
    while (auto e = host.poll_event()) {
      host_events.push_back(std::move(*e));
    }
  }

  std::vector<AccessUnitEvent> frames() const {
    std::vector<AccessUnitEvent> out;
    for (const auto& e : viewer_events) {
      if (const auto* au = std::get_if<AccessUnitEvent>(&e)) {
        out.push_back(*au);
      }
    }
    return out;
  }

  std::size_t keyframe_requests(bool fir) const {
    std::size_t n = 0;
    for (const auto& e : host_events) {
      if (const auto* k = std::get_if<KeyframeRequestEvent>(&e)) {
        n += k->fir == fir;
      }
    }
    return n;
  }

  Instant now = Instant{} + 1000s;
  VideoTrack host;
  VideoTrack viewer;
  std::vector<TrackEvent> viewer_events, host_events;
  std::size_t viewer_rtcp_datagrams = 0;
  std::size_t largest_rtp = 0;
  std::function<Duration(Instant)> delay;  // host-to-viewer RTP, when set

 private:
  std::multimap<Instant, base::Bytes> in_flight_;
  Script drop_;
  std::optional<std::uint16_t> first_seq_;
  std::set<std::uint16_t> sent_once_;
};

TEST(VideoTrack, LosslessLinkDeliversEveryAccessUnitIntact) {
  ASSERT_EQ(stream().size(), 30U) << "ffmpeg with libx264 is needed";
  Link link;
  link.send_all(nullptr);
  const auto frames = link.frames();
  ASSERT_EQ(frames.size(), stream().size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].annex_b, stream()[i]);
    EXPECT_EQ(frames[i].rtp_timestamp, i * 3000);
    EXPECT_EQ(frames[i].keyframe, i % 10 == 0);
    EXPECT_TRUE(frames[i].continuous);
  }
  EXPECT_EQ(link.viewer.stats().nacks_sent, 0U);
  EXPECT_EQ(link.keyframe_requests(false), 0U);
  EXPECT_GT(link.viewer_rtcp_datagrams, 0U);
  // Both header extensions and the SRTP tag still fit the configured packet size.
  EXPECT_LE(link.largest_rtp, VideoTrackConfig{}.max_packet_size + 10);
  EXPECT_GT(link.largest_rtp,
            VideoTrackConfig{}.max_packet_size - 40);  // reports and transport feedback flowed back
}

// Losses the retransmissions repair: every frame still arrives whole and in order.
TEST(VideoTrack, NackedLossesAreRepaired) {
  struct Case {
    const char* name;
    Options options;
    std::set<int> dropped;
  } cases[] = {
      {"RTX, single losses", {true, true}, {3, 17, 25}},
      {"RTX, a burst inside a keyframe", {true, true}, {1, 2, 3, 4, 5}},
      {"plain resends without RTX", {false, true}, {3, 17, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.options);
    link.send_all([&](const Header&, int offset) { return c.dropped.contains(offset); });
    const auto frames = link.frames();
    ASSERT_EQ(frames.size(), stream().size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].annex_b, stream()[i]) << i;
      EXPECT_TRUE(frames[i].continuous) << i;
    }
    EXPECT_GE(link.host.stats().retransmissions, c.dropped.size());
    EXPECT_EQ(link.keyframe_requests(false), 0U);
  }
}

// A packet lost for good (every resend dropped too) costs its frame and those after it up to
// the next keyframe the viewer asks for; nothing corrupt is ever delivered.
TEST(VideoTrack, UnrecoverableLossAsksForAKeyframe) {
  struct Case {
    const char* name;
    Options options;
    bool fir;
  } cases[] = {
      {"PLI", {true, true}, false},
      {"FIR when PLI is not negotiated", {true, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.options);
    link.send_all([&](const Header& h, int offset) {
      return offset == 30 || offset == -31 || h.ssrc == kRtxSsrc;
    });
    EXPECT_GE(link.keyframe_requests(c.fir), 1U);
    EXPECT_GE(link.viewer.stats().frames_lost, 1U);
    const auto frames = link.frames();
    ASSERT_LT(frames.size(), stream().size());
    std::size_t next = 0;
    bool resumed_with_gap = false;
    for (const auto& f : frames) {
      const std::size_t index = f.rtp_timestamp / 3000;
      ASSERT_GE(index, next);
      EXPECT_EQ(f.annex_b, stream()[index]);
      if (index > next) {
        EXPECT_FALSE(f.continuous);
        resumed_with_gap = true;
      }
      next = index + 1;
    }
    EXPECT_TRUE(resumed_with_gap);
  }
}

TEST(VideoTrack, ReorderedPacketsAreDeliveredInOrder) {
  Link link;
  // Within each access unit, every second packet overtakes the one before it.
  for (std::size_t i = 0; i < stream().size(); ++i) {
    ASSERT_TRUE(
        link.host.send_access_unit(stream()[i], static_cast<std::uint32_t>(i * 3000), link.now));
    std::vector<base::Bytes> out;
    while (auto d = link.host.poll_transmit()) {
      out.push_back(std::move(*d));
    }
    for (std::size_t j = 0; j + 1 < out.size(); j += 2) {
      std::swap(out[j], out[j + 1]);
    }
    for (const auto& d : out) {
      ASSERT_TRUE(link.viewer.handle_rtp(d, link.now));
    }
    link.run_for(33ms);
  }
  const auto frames = link.frames();
  ASSERT_EQ(frames.size(), stream().size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].annex_b, stream()[i]);
  }
}

// Transport-wide feedback carries the growing queue back to the host, whose estimate falls.
TEST(VideoTrack, GrowingDelayLowersTheEstimate) {
  Link link;
  const Instant ramp_start = link.now + 2s;
  link.delay = [&](Instant t) {
    return t < ramp_start ? Duration(20ms) : Duration(20ms) + (t - ramp_start) / 5;
  };
  link.send_all(nullptr, 120);
  std::vector<double> estimates;
  for (const auto& e : link.host_events) {
    if (const auto* b = std::get_if<BitrateEstimateEvent>(&e)) {
      estimates.push_back(b->bps);
    }
  }
  ASSERT_FALSE(estimates.empty());
  EXPECT_LT(estimates.back(), 4'000'000);
  EXPECT_GE(estimates.back(), 500'000);
  EXPECT_EQ(link.host.bandwidth_estimate_bps(), estimates.back());
  EXPECT_EQ(link.frames().size(), 120U);  // late is not lost
}

TEST(VideoTrack, RembSetsTheEstimateWithoutTransportFeedback) {
  VideoTrackConfig config = host_config({});
  config.transport_cc_id.reset();
  auto host =
      VideoTrack::create(provider(), srtp::Profile::kAes128CmSha1_80, keys(true), config).value();
  auto viewer_key =
      srtp::Context::create(provider(), srtp::Profile::kAes128CmSha1_80,
                            keys(false).local.key.view(), keys(false).local.salt.view())
          .value();
  const Instant now = Instant{} + 5s;
  for (std::uint64_t bps : {std::uint64_t{2'500'000}, std::uint64_t{100'000}}) {
    const auto rtcp =
        serialize_rtcp({ReceiverReport{kViewerSsrc, {}}, Remb{kViewerSsrc, bps, {kMediaSsrc}}})
            .value();
    ASSERT_TRUE(host.handle_rtcp(viewer_key.protect_rtcp(rtcp).value(), now));
  }
  std::vector<double> got;
  while (auto e = host.poll_event()) {
    got.push_back(std::get<BitrateEstimateEvent>(*e).bps);
  }
  EXPECT_EQ(got, (std::vector<double>{2'500'000, 500'000}));  // clamped to the floor
  EXPECT_EQ(host.bandwidth_estimate_bps(), 500'000);
}

TEST(VideoTrack, DropsWhatWasNotNegotiatedAndStaysUsable) {
  Link link;
  // A packet the host's key protects but with payload type 96, which was never negotiated.
  auto forger = srtp::Context::create(provider(), srtp::Profile::kAes128CmSha1_80,
                                      keys(true).local.key.view(), keys(true).local.salt.view())
                    .value();
  RtpPacket odd;
  odd.payload_type = 96;
  odd.ssrc = 0x7777;
  odd.payload = {0x41, 0x00};
  auto wire = forger.protect_rtp(serialize_rtp(odd).value()).value();
  EXPECT_EQ(link.viewer.handle_rtp(wire, link.now).error().code, "rtp_bad_packet");
  EXPECT_EQ(link.viewer.handle_rtp(wire, link.now).error().code, "srtp_replay");
  EXPECT_EQ(link.viewer.request_keyframe(link.now).error().code,
            "rtp_keyframe_request_unavailable");  // no media SSRC known yet
  link.send_all(nullptr);
  EXPECT_EQ(link.frames().size(), stream().size());
}

}  // namespace
}  // namespace webrtc::rtp
