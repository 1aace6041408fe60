#include "src/private_link/native/session_creation.hpp"

#include "src/events.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"

namespace quillmere::private_link::native {

SessionEventSink session_event_sink() {
  return [](NativeSessionEvent event) {
    (void)Events::try_send(private_link::EVENTS, event.to_json());
  };
}

asio::awaitable<base::Result<CreatedSession>> create_native_session(SessionCreateOptions options,
                                                                    SessionEventSink sink) {
  (void)sink;
  const std::size_t id_bytes = options.session_id.size();
  if (id_bytes == 0 || id_bytes > kMaxSessionIdBytes) {
    co_return base::fail("invalid_session_id");
  }
  auto certificate = generate_self_signed_dtls_cert();
  if (!certificate) {
    co_return base::fail(certificate.error());
  }
  // NOT BUILT YET: configuring the WebRTC stack, building the RemoteState and command channel,
  // spawning run_session_actor, awaiting its start reply ("session_start_failed" when dropped)
  // and SESSIONS.insert(handle) belong here once the session actor exists.
  co_return base::fail("not_implemented",
                       "the session actor is not built yet; the certificate was made");
}

}  // namespace quillmere::private_link::native
