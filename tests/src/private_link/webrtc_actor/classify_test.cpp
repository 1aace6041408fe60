// Candidate types and transport text of the selected path.

#include "src/private_link/webrtc_actor/classify.hpp"

#include <gtest/gtest.h>

namespace quillmere::private_link::webrtc_actor {
namespace {

SocketAddress addr(const char* text) {
  return *SocketAddress::parse(text);
}

TEST(ClassifyPair, RulesInOrder) {
  const CandidateTypes local = {{addr("10.0.0.2:5000"), "host"},
                                {addr("198.51.100.7:6000"), "relay"}};
  const CandidateTypes remote = {{addr("10.0.0.3:7000"), "srflx"}};
  const AddressPair known{addr("10.0.0.2:5000"), addr("10.0.0.3:7000")};
  const AddressPair unknown{addr("10.0.0.9:1"), addr("10.0.0.8:2")};
  struct Case {
    const char* name;
    std::optional<std::string> local_type, remote_type;
    std::optional<AddressPair> pair;
    std::optional<SocketAddress> relay;
    bool relay_only;
    const char* want_local;
    const char* want_remote;
    const char* transport;
  };
  const Case cases[] = {
      {"relay only wins", "host", "host", known, {}, true, "relay", "relay", "relayed"},
      {"known types kept", "srflx", "host", unknown, {}, false, "srflx", "host", "direct"},
      {"no pair with relay",
       {},
       {},
       {},
       addr("198.51.100.7:6000"),
       false,
       "relay",
       "relay",
       "relayed"},
      {"no pair", {}, {}, {}, {}, false, "host", "host", "direct"},
      {"one type alone is not enough", "relay", {}, known, {}, false, "host", "srflx", "direct"},
      {"pair looked up", {}, {}, known, {}, false, "host", "srflx", "direct"},
      {"unknown addresses", {}, {}, unknown, {}, false, "host", "prflx", "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairTypes types =
        classify_pair(local, remote, c.local_type, c.remote_type, c.pair, c.relay, c.relay_only);
    EXPECT_EQ(types.local, c.want_local);
    EXPECT_EQ(types.remote, c.want_remote);
    EXPECT_EQ(transport_text(types), c.transport);
  }
  EXPECT_EQ(transport_text({"host", "relay"}), "relayed");
}

}  // namespace
}  // namespace quillmere::private_link::webrtc_actor
