// Our video track sending to aiortc's RTP, RTCP and H.264 receiver (over libsrtp), and taking
// its NACK, PLI and REMB back. The peer runs as a child process under Debian's python3.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/base/hex.hpp"
#include "platform/webrtc/rtp/packet.hpp"  // looks_like_rtcp
#include "platform/webrtc/rtp/video_track.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "tests/platform/webrtc/rtp/encoded_stream.hpp"
#include "tests/support/child_process.hpp"

namespace webrtc::rtp {
namespace {

using namespace std::chrono_literals;

struct ProfileCase {
  const char* name;
  srtp::Profile profile;
};

void PrintTo(const ProfileCase& c, std::ostream* os) {
  *os << c.name;
}

class AiortcInterop : public ::testing::TestWithParam<ProfileCase> {};

std::string key_hex(const srtp::MasterKey& k) {
  return base::hex_lower(k.key.view()) + base::hex_lower(k.salt.view());
}

TEST_P(AiortcInterop, AccessUnitsAndFeedbackCrossBothWays) {
  const auto units = testing::encode_test_pattern(12, 6, "320x240");
  ASSERT_EQ(units.size(), 12U) << "ffmpeg with libx264 is needed";
  const auto sizes = srtp::profile_sizes(GetParam().profile);
  base::Bytes material(2 * (sizes.master_key + sizes.master_salt));
  for (std::size_t i = 0; i < material.size(); ++i) {
    material[i] = static_cast<std::uint8_t>(7 * i);
  }
  const auto keys = srtp::split_exported_keys(GetParam().profile, material, true).value();

  VideoTrackConfig config;
  config.ssrc = 0x1000;
  config.rtx_ssrc = 0x1001;
  config.rtx_payload_type = 109;
  config.cname = "host";
  const auto provider = quillmere::private_link::make_crypto_provider();
  auto track = VideoTrack::create(*provider, GetParam().profile, keys, config).value();

  testing_support::ChildProcess peer({"/usr/bin/python3", QM_AIORTC_VIDEO_PEER, "receive",
                                      GetParam().name, key_hex(keys.local), key_hex(keys.remote)});
  ASSERT_TRUE(peer.started());
  Instant now = Instant{} + 100s;
  for (std::size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(track.send_access_unit(units[i], static_cast<std::uint32_t>(i * 3000), now));
    now += 33ms;
    while (auto d = track.poll_transmit()) {
      ASSERT_TRUE(
          peer.write((looks_like_rtcp(*d) ? "RTCP " : "RTP ") + base::hex_lower(*d) + "\n"));
    }
  }
  now += 1s;
  track.handle_timeout(now);  // the sender report and SDES are due
  while (auto d = track.poll_transmit()) {
    ASSERT_TRUE(looks_like_rtcp(*d));
    ASSERT_TRUE(peer.write("RTCP " + base::hex_lower(*d) + "\n"));
  }
  ASSERT_TRUE(peer.write("END\n"));

  std::map<std::uint32_t, std::string> received;
  std::vector<std::string> rtcp_seen;
  std::string feedback;
  while (auto line = peer.read_line(20s)) {
    if (*line == "DONE") {
      break;
    }
    const auto space = line->find(' ');
    const std::string kind = line->substr(0, space);
    const std::string rest = line->substr(space + 1);
    if (kind == "AU") {
      const auto second = rest.find(' ');
      received[static_cast<std::uint32_t>(std::stoul(rest.substr(0, second)))] =
          rest.substr(second + 1);
    } else if (kind == "RTCPIN") {
      rtcp_seen.push_back(rest);
    } else if (kind == "FEEDBACK") {
      feedback = rest;
    }
  }
  ASSERT_EQ(received.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(received[static_cast<std::uint32_t>(i * 3000)], base::hex_lower(units[i])) << i;
  }
  EXPECT_NE(std::find(rtcp_seen.begin(), rtcp_seen.end(), "RtcpSrPacket"), rtcp_seen.end());
  EXPECT_NE(std::find(rtcp_seen.begin(), rtcp_seen.end(), "RtcpSdesPacket"), rtcp_seen.end());

  // Their NACK (two packets), PLI and REMB.
  ASSERT_FALSE(feedback.empty());
  ASSERT_TRUE(track.handle_rtcp(base::hex_decode(feedback).value(), now));
  std::size_t rtx = 0;
  while (auto d = track.poll_transmit()) {
    if (((*d)[1] & 0x7f) == 109) {
      ++rtx;  // the RTP header stays in the clear
    }
  }
  EXPECT_EQ(rtx, 2U);
  bool keyframe = false, estimate = false;
  while (auto e = track.poll_event()) {
    keyframe |= std::holds_alternative<KeyframeRequestEvent>(*e);
    if (const auto* b = std::get_if<BitrateEstimateEvent>(&*e)) {
      estimate = b->bps == 1'500'000;
    }
  }
  EXPECT_TRUE(keyframe);
  EXPECT_TRUE(estimate);
}

// aiortc packetises and protects; our track reassembles every access unit.
TEST_P(AiortcInterop, TheirPacketsBecomeOurAccessUnits) {
  const auto units = testing::encode_test_pattern(12, 6, "640x480");
  ASSERT_EQ(units.size(), 12U) << "ffmpeg with libx264 is needed";
  const auto sizes = srtp::profile_sizes(GetParam().profile);
  base::Bytes material(2 * (sizes.master_key + sizes.master_salt));
  for (std::size_t i = 0; i < material.size(); ++i) {
    material[i] = static_cast<std::uint8_t>(3 * i);
  }
  const auto keys = srtp::split_exported_keys(GetParam().profile, material, false).value();
  VideoTrackConfig config;
  config.ssrc = 0x2000;
  config.remote_payload_types = {{108, 108}};
  const auto provider = quillmere::private_link::make_crypto_provider();
  auto track = VideoTrack::create(*provider, GetParam().profile, keys, config).value();

  testing_support::ChildProcess peer(
      {"/usr/bin/python3", QM_AIORTC_VIDEO_PEER, "send", GetParam().name, key_hex(keys.remote)});
  ASSERT_TRUE(peer.started());
  for (const auto& unit : units) {
    ASSERT_TRUE(peer.write("AU " + base::hex_lower(unit) + "\n"));
  }
  ASSERT_TRUE(peer.write("END\n"));
  Instant now = Instant{} + 100s;
  std::vector<AccessUnitEvent> frames;
  while (auto line = peer.read_line(20s)) {
    if (*line == "DONE") {
      break;
    }
    ASSERT_EQ(line->rfind("RTP ", 0), 0U);
    auto status = track.handle_rtp(base::hex_decode(line->substr(4)).value(), now);
    ASSERT_TRUE(status) << status.error().code;
    now += 1ms;
    while (auto e = track.poll_event()) {
      if (auto* au = std::get_if<AccessUnitEvent>(&*e)) {
        frames.push_back(std::move(*au));
      }
    }
  }
  ASSERT_EQ(frames.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(frames[i].annex_b, units[i]) << i;
    EXPECT_EQ(frames[i].keyframe, i % 6 == 0) << i;
    EXPECT_TRUE(frames[i].continuous) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, AiortcInterop,
                         ::testing::Values(ProfileCase{"cm_sha1_80",
                                                       srtp::Profile::kAes128CmSha1_80},
                                           ProfileCase{"gcm_128", srtp::Profile::kAeadAes128Gcm},
                                           ProfileCase{"gcm_256", srtp::Profile::kAeadAes256Gcm}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webrtc::rtp
