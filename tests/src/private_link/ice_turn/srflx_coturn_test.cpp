// The server-reflexive Binding against a real STUN server: coturn on loopback.

#include <gtest/gtest.h>

#include "src/private_link/ice_turn/srflx.hpp"
#include "tests/platform/webrtc/stun/testing/coturn.hpp"

namespace quillmere::private_link::ice_turn {
namespace {

namespace stun = webrtc::stun;
using webrtc::testing::Clock;
using webrtc::testing::Coturn;
using webrtc::testing::UdpSocket;
using namespace std::chrono_literals;

// The whole transaction against a real STUN server. A forged answer with the right transaction
// id from another local socket arrives first and must be skipped.
TEST(SrflxProbe, DiscoversMappedAddressFromCoturn) {
  Coturn coturn;
  ASSERT_TRUE(coturn.started());
  UdpSocket socket;
  UdpSocket forger;
  // The server needs a moment to bind: probe until it answers, within a bounded wait.
  std::optional<SocketAddress> mapped;
  Clock::time_point give_up = Clock::now() + 10s;
  bool forged_skipped = false;
  while (!mapped && Clock::now() < give_up) {
    auto probe = SrflxProbe::start(coturn.address());
    ASSERT_TRUE(probe);
    auto fake = stun::MessageBuilder(stun::method::kBinding, stun::MessageClass::success_response,
                                     probe->transaction_id())
                    .add_xor_address(stun::attr::kXorMappedAddress,
                                     *SocketAddress::parse("198.51.100.66:6666"))
                    .finish();
    ASSERT_TRUE(forger.send_to(fake, socket.local()));
    ASSERT_TRUE(socket.send_to(probe->request(), coturn.address()));
    auto deadline = Clock::now() + kSrflxTimeLimit;
    while (!mapped) {
      auto datagram = socket.receive(deadline, kSrflxReceiveBuffer);
      if (!datagram) {
        break;
      }
      mapped = probe->accept(datagram->first, datagram->second);
      if (datagram->first == forger.local()) {
        EXPECT_FALSE(mapped);
        forged_skipped = true;
      }
    }
  }
  ASSERT_TRUE(mapped) << "no answer from turnserver";
  EXPECT_TRUE(forged_skipped);
  // No NAT on loopback: the server sees the socket's own address.
  EXPECT_EQ(*mapped, socket.local());
}

}  // namespace
}  // namespace quillmere::private_link::ice_turn
