// Our offer answered by an independent WebRTC implementation (aiortc, run by Debian's
// interpreter) over real UDP on 127.0.0.1, on the wall clock, with both descriptions passed
// through the system's profile.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/webrtc/peer/peer_connection.hpp"
#include "src/private_link/sdp/normalize.hpp"
#include "src/private_link/sdp/validate.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"
#include "tests/support/child_process.hpp"

namespace webrtc::peer {
namespace {

using Clock = std::chrono::steady_clock;

class AiortcPeer {
 public:
  explicit AiortcPeer(const char* mode)
      : child_({"/usr/bin/python3", QM_AIORTC_PEER_SCRIPT, mode}) {}

  bool started() const { return child_.started(); }

  void send_description(const std::string& sdp) {
    ASSERT_TRUE(child_.write(base::Json(sdp).dump() + "\n"));
  }

  // The description on the next "<key> <json string>" line; empty when it does not come in
  // time.
  std::string read_description(const std::string& key, std::chrono::milliseconds limit) {
    const auto line = child_.read_line(limit);
    if (!line || line->rfind(key + " ", 0) != 0) {
      return {};
    }
    auto parsed = base::Json::parse(line->substr(key.size() + 1), nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : std::string();
  }

  int wait_exit(std::chrono::milliseconds limit) { return child_.wait_exit(limit); }

 private:
  testing_support::ChildProcess child_;
};

// One UDP socket on 127.0.0.1 driving one peer connection.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    local_ = *ice::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&s), len);
  }
  ~UdpPeer() { close(fd_); }

  const ice::SocketAddress& local() const { return local_; }
  std::unique_ptr<PeerConnection> pc;
  std::vector<Event> events;

  // Runs the connection on the wall clock until `done` or the limit.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    base::Bytes buffer(65536);
    while (!done()) {
      if (Clock::now() > end) {
        return false;
      }
      flush();
      auto wake = pc->poll_timeout().value_or(Clock::now() + std::chrono::milliseconds(50));
      const auto wait = std::clamp<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count(), 0,
          50);
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait)) > 0) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        auto source = ice::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len);
        if (n >= 0 && source) {
          pc->handle_datagram(Clock::now(), *source, local_,
                              base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
        }
      } else {
        pc->handle_timeout(Clock::now());
      }
      flush();
    }
    return true;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* m = std::get_if<ChannelMessage>(&e)) {
        out.emplace_back(m->data.begin(), m->data.end());
      }
    }
    return out;
  }

  template <class T>
  bool has() const {
    return std::any_of(events.begin(), events.end(),
                       [](const Event& e) { return std::holds_alternative<T>(e); });
  }

 private:
  void flush() {
    while (auto t = pc->poll_transmit()) {
      sockaddr_storage to{};
      const std::size_t len = t->destination.to_sockaddr(to);
      (void)sendto(fd_, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   static_cast<socklen_t>(len));
    }
    while (auto e = pc->poll_event()) {
      events.push_back(std::move(*e));
    }
  }

  int fd_ = -1;
  ice::SocketAddress local_;
};

std::unique_ptr<PeerConnection> make_peer(const ice::SocketAddress& host) {
  PeerConfig config;
  config.crypto = quillmere::private_link::make_crypto_provider();
  auto cert = quillmere::private_link::generate_self_signed_dtls_cert();
  EXPECT_TRUE(cert);
  config.certificate = std::move(*cert);
  config.local_candidates.push_back(ice::make_host_candidate(host));
  auto pc = PeerConnection::create(std::move(config), Clock::now());
  EXPECT_TRUE(pc) << pc.error().code << " " << pc.error().detail;
  return pc ? std::move(*pc) : nullptr;
}

std::optional<ChannelId> opened_id(const UdpPeer& us, const std::string& label) {
  for (const auto& e : us.events) {
    if (const auto* o = std::get_if<ChannelOpened>(&e); o && o->label == label) {
      return o->id;
    }
  }
  return std::nullopt;
}

// With the channel open: a greeting from aiortc, our message echoed; then our close ends
// aiortc's side too.
void talk_and_close(UdpPeer& us, AiortcPeer& aiortc, ChannelId channel) {
  ASSERT_TRUE(us.pc->write(channel, sctp::MessageKind::text,
                           base::as_bytes(std::string_view("hello from us"))));
  auto both = [&] {
    const auto t = us.texts();
    return std::find(t.begin(), t.end(), "hello from aiortc") != t.end() &&
           std::find(t.begin(), t.end(), "echo:hello from us") != t.end();
  };
  ASSERT_TRUE(us.run_until(both, std::chrono::seconds(30)));
  us.pc->close(Clock::now());
  us.run_until([&] { return us.pc->is_closed(); }, std::chrono::seconds(10));
  EXPECT_TRUE(us.has<Closed>());
  EXPECT_EQ(aiortc.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(AiortcInterop, AiortcAnswersOurOfferAndTextFlowsBothWays) {
  UdpPeer us;
  us.pc = make_peer(us.local());
  ASSERT_TRUE(us.pc);
  auto channel = us.pc->create_channel({.label = "quillmere-v1"});
  ASSERT_TRUE(channel);

  auto offer = us.pc->create_offer();
  ASSERT_TRUE(offer);
  auto sent = quillmere::private_link::normalize_local_sdp_with_options(*offer, "offer", false);
  ASSERT_TRUE(sent) << sent.error().code << " " << sent.error().detail;

  AiortcPeer aiortc("answer");
  ASSERT_TRUE(aiortc.started());
  aiortc.send_description(sent->sdp);
  const std::string answer = aiortc.read_description("ANSWER", std::chrono::seconds(30));
  ASSERT_FALSE(answer.empty()) << "aiortc gave no answer";
  // As a session receives it: normalised by the answering side, validated by ours.
  auto normalised =
      quillmere::private_link::normalize_local_sdp_with_options(answer, "answer", false);
  ASSERT_TRUE(normalised) << normalised.error().code << "\n" << answer;
  auto fingerprint =
      quillmere::private_link::validate_center_sdp_with_options(normalised->sdp, "answer", false);
  ASSERT_TRUE(fingerprint) << fingerprint.error().code;
  const std::string remote = quillmere::private_link::rewrite_sdp_mids(normalised->sdp, sent->mids);
  ASSERT_TRUE(us.pc->accept_answer(remote, Clock::now()));

  ASSERT_TRUE(us.run_until([&] { return opened_id(us, "quillmere-v1").has_value(); },
                           std::chrono::seconds(30)))
      << "channel not open; ICE " << ice::to_string(us.pc->ice_state())
      << ", DTLS connected: " << us.pc->dtls_connected();
  EXPECT_EQ(opened_id(us, "quillmere-v1"), *channel);
  EXPECT_EQ(us.pc->remote_fingerprint(), *fingerprint);
  talk_and_close(us, aiortc, *channel);
}

TEST(AiortcInterop, WeAnswerAiortcsOfferAndTheAnnouncedChannelCarriesText) {
  UdpPeer us;
  us.pc = make_peer(us.local());
  ASSERT_TRUE(us.pc);
  AiortcPeer aiortc("offer");
  ASSERT_TRUE(aiortc.started());
  const std::string offer = aiortc.read_description("OFFER", std::chrono::seconds(30));
  ASSERT_FALSE(offer.empty()) << "aiortc gave no offer";
  // aiortc's offer as the offering session would send it, checked as ours checks it.
  auto sent = quillmere::private_link::normalize_local_sdp_with_options(offer, "offer", false);
  ASSERT_TRUE(sent) << sent.error().code << "\n" << offer;
  auto fingerprint =
      quillmere::private_link::validate_center_sdp_with_options(sent->sdp, "offer", false);
  ASSERT_TRUE(fingerprint) << fingerprint.error().code;

  auto answer = us.pc->accept_offer(sent->sdp, Clock::now());
  ASSERT_TRUE(answer) << answer.error().code << " " << answer.error().detail;
  auto ours = quillmere::private_link::normalize_local_sdp_with_options(*answer, "answer", false);
  ASSERT_TRUE(ours) << ours.error().code << " " << ours.error().detail;
  ASSERT_TRUE(
      quillmere::private_link::validate_center_sdp_with_options(ours->sdp, "answer", false));
  aiortc.send_description(quillmere::private_link::rewrite_sdp_mids(ours->sdp, sent->mids));

  ASSERT_TRUE(us.run_until([&] { return opened_id(us, "quillmere-v1").has_value(); },
                           std::chrono::seconds(30)))
      << "channel not open; ICE " << ice::to_string(us.pc->ice_state())
      << ", DTLS connected: " << us.pc->dtls_connected();
  EXPECT_EQ(us.pc->remote_fingerprint(), *fingerprint);
  talk_and_close(us, aiortc, *opened_id(us, "quillmere-v1"));
}

}  // namespace
}  // namespace webrtc::peer
