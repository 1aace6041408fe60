#include "src/private_link/native/private_link_native.hpp"

#include "src/events.hpp"
#include "src/on_event.hpp"
#include "src/private_link/native/internal/bodies.hpp"

namespace quillmere::private_link {

framework::ClassEntry private_link_class() {
  using framework::async_function;
  using Json = base::Json;
  using OptionalJson = std::optional<base::Json>;
  using Text = std::string;
  constexpr const char* c = "PrivateLinkNative";
  return {
      c,
      {async_function<OptionalJson>(c, "ensureIdentity", {"req"}, internal::ensure_identity),
       async_function<Json>(c, "signHttpRequest", {"req"}, internal::sign_http_request),
       async_function<Json>(c, "computeSas", {"req"}, internal::compute_sas),
       async_function<Json>(c, "trustPeer", {"req"}, internal::trust_peer),
       async_function<Json>(c, "getTrustedPeer", {"req"}, internal::get_trusted_peer),
       async_function<Json>(c, "listTrustedPeers", {"req"}, internal::list_trusted_peers),
       async_function<Json>(c, "revokePeer", {"req"}, internal::revoke_peer),
       async_function<OptionalJson>(c, "revokeSelf", {"req"}, internal::revoke_self),
       async_function<Json>(c, "signChannelAuth", {"req"}, internal::sign_channel_auth),
       async_function<Json>(c, "verifyChannelAuth", {"req"}, internal::verify_channel_auth),
       async_function<Json>(c, "createSession", {"opts"}, internal::create_session),
       async_function<Text>(c, "createOffer", {"sessionId"}, internal::create_offer),
       async_function<Text, Text>(c, "acceptOffer", {"sessionId", "sdp"}, internal::accept_offer),
       async_function<Text, Text>(c, "acceptAnswer", {"sessionId", "sdp"}, internal::accept_answer),
       async_function<Text, Text>(c, "sendData", {"sessionId", "data"}, internal::send_data),
       async_function<Text, bool>(c, "setSessionAuthenticated", {"sessionId", "authenticated"},
                                  internal::set_session_authenticated),
       async_function<Text>(c, "closeSession", {"sessionId"}, internal::close_session),
       async_function<Text>(c, "getSessionStats", {"sessionId"}, internal::get_session_stats),
       on_event_function(c, private_link::EVENTS)}};
}

}  // namespace quillmere::private_link
