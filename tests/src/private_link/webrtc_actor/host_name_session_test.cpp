// ICE servers named by host name, as users configure them: STUN, TURN over UDP and TCP, and
// TURN over TLS, each through a coturn server started by the test and reached as "localhost".

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/platform/webrtc/stun/testing/coturn.hpp"
#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"

namespace quillmere::private_link::testing {
namespace {

using webrtc::testing::Coturn;
using webrtc::testing::LocalhostCertificate;

struct HostNameSessions : Sessions {
  HostNameSessions()
      : turn({"--lt-cred-mech", "--user=u:p", "--realm=r", "--allow-loopback-peers"},
             std::pair{certificate.cert, certificate.key}) {}

  void SetUp() override {
    ASSERT_TRUE(turn.started());
    ASSERT_TRUE(turn.wait_ready());
    // The TLS client trusts the system roots; here the test's certificate is the only one.
    setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  std::string url(const char* scheme, std::uint16_t port, const char* query = "") const {
    return std::string(scheme) + ":localhost:" + std::to_string(port) + query;
  }
  static Json servers(const std::string& url) {
    return {{{"urls", {url}}, {"username", "u"}, {"credential", "p"}}};
  }

  LocalhostCertificate certificate;
  Coturn turn;
};

TEST_F(HostNameSessions, StunServerByNameLeavesTheSessionWorking) {
  create({{"sessionId", "a"}, {"iceServers", servers(url("stun", turn.address().port))}});
  create({{"sessionId", "b"}});
  connect("a", "b");
  ok("sendData", {v("a"), v("named stun")});
  ASSERT_TRUE(
      wait_event([](Json e) { return e["sessionId"] == "b" && e["data"] == "named stun"; }));
}

TEST_F(HostNameSessions, RelayOnlySessionsThroughNamedTurnServers) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
  };
  const Case cases[] = {
      {"udp and tcp", url("turn", turn.address().port),
       url("turn", turn.address().port, "?transport=tcp")},
      {"tls and udp", url("turns", turn.tls_address().port), url("turn", turn.address().port)},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = "a" + std::to_string(round);
    std::string b = "b" + std::to_string(round++);
    create({{"sessionId", a}, {"iceTransportPolicy", "relay"}, {"iceServers", servers(c.a)}});
    create({{"sessionId", b}, {"iceTransportPolicy", "relay"}, {"iceServers", servers(c.b)}});
    connect(a, b);
    for (const auto& id : {a, b}) {
      auto opened = events_of(id, "open");
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0]["transportState"], "relayed");
      EXPECT_EQ(opened[0]["selectedLocalCandidateType"], "relay");
    }
    ok("sendData", {v(a), v("via " + c.a)});
    ASSERT_TRUE(
        wait_event([&](Json e) { return e["sessionId"] == b && e["data"] == "via " + c.a; }));
  }
}

}  // namespace
}  // namespace quillmere::private_link::testing
