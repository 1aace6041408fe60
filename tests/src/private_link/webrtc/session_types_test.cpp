#include "src/private_link/webrtc/session_types.hpp"

#include <gtest/gtest.h>

namespace quillmere::private_link {
namespace {

TEST(SessionOptions, DecodesBothFormsAndRefusesMismatches) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"minimal", R"({"sessionId":"s"})", true},
      {"full",
       R"({"sessionId":"s","project":"@remote-desktop","iceServers":[{"urls":["stun:h"]}],)"
       R"("iceTransportPolicy":"relay","extra":1})",
       true},
      {"null project", R"({"sessionId":"s","project":null})", true},
      {"policy as one-key object", R"({"sessionId":"s","iceTransportPolicy":{"relay":null}})",
       true},
      {"positional", R"(["s",null,[],"all"])", true},
      {"positional minimal", R"(["s"])", true},
      {"positional too long", R"(["s",null,[],"all",1])", false},
      {"empty array", "[]", false},
      {"missing id", R"({"project":"p"})", false},
      {"null servers", R"({"sessionId":"s","iceServers":null})", false},
      {"single url string", R"({"sessionId":"s","iceServers":[{"urls":"stun:h"}]})", false},
      {"policy in capitals", R"({"sessionId":"s","iceTransportPolicy":"RELAY"})", false},
      {"null policy", R"({"sessionId":"s","iceTransportPolicy":null})", false},
      {"number", "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_session_options(*base::parse_json_strict(c.json));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_request");
    }
  }
  auto full = decode_session_options(*base::parse_json_strict(
      R"({"sessionId":"s","project":"p","iceTransportPolicy":{"relay":null}})"));
  EXPECT_EQ(full->project, "p");
  EXPECT_EQ(full->ice_transport_policy, IceTransportPolicy::relay);
}

TEST(SessionRecords, EventsLeaveOutAbsentValuesSnapshotsWriteNull) {
  NativeSessionEvent bare{"s1", "state"};
  EXPECT_EQ(bare.to_json(), (base::Json{{"sessionId", "s1"}, {"event", "state"}}));
  NativeSessionEvent closed{"s1", "closed", "offline"};
  closed.code = "closed";
  EXPECT_EQ(closed.to_json().size(), 4u);
  SessionStatsSnapshot snap{"s1", "offline", "sha-256 AA"};
  EXPECT_EQ(snap.to_json(), (base::Json{{"sessionId", "s1"},
                                        {"transportState", "offline"},
                                        {"localDtlsFingerprint", "sha-256 AA"},
                                        {"remoteDtlsFingerprint", nullptr},
                                        {"selectedLocalCandidateType", nullptr},
                                        {"selectedRemoteCandidateType", nullptr},
                                        {"channelOpen", false}}));
}

}  // namespace
}  // namespace quillmere::private_link
