#include "src/private_link/ice_turn/srflx.hpp"

#include <gtest/gtest.h>

namespace quillmere::private_link::ice_turn {
namespace {

namespace stun = webrtc::stun;

SocketAddress addr(const char* text) {
  return *SocketAddress::parse(text);
}

base::Bytes binding_success(const stun::TransactionId& id, const SocketAddress& mapped,
                            stun::MessageClass cls = stun::MessageClass::success_response) {
  return stun::MessageBuilder(stun::method::kBinding, cls, id)
      .add_xor_address(stun::attr::kXorMappedAddress, mapped)
      .finish();
}

TEST(SrflxProbe, RequestIsTheBareHeader) {
  auto probe = SrflxProbe::start(addr("192.0.2.1:3478"));
  ASSERT_TRUE(probe);
  const auto& r = probe->request();
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(r[0], 0x00);
  EXPECT_EQ(r[1], 0x01);
  EXPECT_EQ(r[2], 0x00);
  EXPECT_EQ(r[3], 0x00);
  EXPECT_EQ(base::Bytes(r.begin() + 4, r.begin() + 8), (base::Bytes{0x21, 0x12, 0xA4, 0x42}));
  EXPECT_NE(probe->transaction_id(), SrflxProbe::start(addr("192.0.2.1:3478"))->transaction_id());
}

TEST(SrflxProbe, AcceptsOnlyTheServersMatchingSuccess) {
  auto server = addr("192.0.2.1:3478");
  auto probe = SrflxProbe::start(server);
  ASSERT_TRUE(probe);
  auto mapped = addr("203.0.113.4:5555");
  auto good = binding_success(probe->transaction_id(), mapped);
  stun::TransactionId other = probe->transaction_id();
  other[0] ^= 1;
  struct Case {
    const char* name;
    SocketAddress from;
    base::Bytes bytes;
  };
  const Case rejected[] = {
      {"other address, same id", addr("192.0.2.2:3478"), good},
      {"other port, same id", addr("192.0.2.1:3479"), good},
      {"other transaction", server, binding_success(other, mapped)},
      {"error response", server,
       binding_success(probe->transaction_id(), mapped, stun::MessageClass::error_response)},
      {"no mapped address", server,
       stun::MessageBuilder(stun::method::kBinding, stun::MessageClass::success_response,
                            probe->transaction_id())
           .add_mapped_address(mapped)
           .finish()},
      {"not STUN", server, base::Bytes(good.begin(), good.end() - 1)},
      {"too large", server,
       stun::MessageBuilder(stun::method::kBinding, stun::MessageClass::success_response,
                            probe->transaction_id())
           .add_xor_address(stun::attr::kXorMappedAddress, mapped)
           .add(stun::attr::kSoftware, base::Bytes(1500, 'x'))
           .finish()},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(probe->accept(c.from, c.bytes));
  }
  EXPECT_EQ(probe->accept(server, good), mapped);
}

}  // namespace
}  // namespace quillmere::private_link::ice_turn
