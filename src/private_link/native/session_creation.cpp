#include "src/private_link/native/session_creation.hpp"

#include <chrono>

#include "src/events.hpp"
#include "src/private_link/errors.hpp"
#include "src/private_link/webrtc/session_registry.hpp"
#include "src/private_link/webrtc_actor/session_actor.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"

namespace quillmere::private_link::native {

SessionEventSink session_event_sink() {
  return [](NativeSessionEvent event) {
    (void)Events::try_send(private_link::EVENTS, std::move(event).to_json());
  };
}

asio::awaitable<base::Result<CreatedSession>> create_native_session(SessionCreateOptions options,
                                                                    SessionEventSink sink) {
  const std::size_t id_bytes = options.session_id.size();
  if (id_bytes == 0 || id_bytes > kMaxSessionIdBytes) {
    co_return base::fail(errors::kInvalidSessionId);
  }
  auto certificate = generate_self_signed_dtls_cert();
  if (!certificate) {
    co_return base::fail(certificate.error());
  }
  std::string fingerprint = format_sha256_dtls_fingerprint(certificate->certificate_der);
  const bool remote_desktop = options.project == kRemoteDesktopProject;
  auto config = webrtc_actor::make_peer_config(make_crypto_provider(), std::move(*certificate),
                                               remote_desktop);
  auto rtc =
      webrtc::peer::PeerConnection::create(std::move(config), std::chrono::steady_clock::now());
  if (!rtc) {
    co_return base::fail(rtc.error());
  }

  auto authenticated = std::make_shared<std::atomic<bool>>(false);
  auto remote = remote_desktop::RemoteState::create(authenticated);
  auto [commands, receiver] = runtime::unbounded<SessionCmd>();
  auto wake_commands = commands.downgrade();
  SessionHandle handle(options.session_id, fingerprint, options.project, std::move(commands),
                       remote);
  auto [reply, started] = runtime::oneshot<base::Status>();
  std::string session_id = options.session_id;
  webrtc_actor::ActorInputs inputs{
      std::move(*rtc), std::move(options), fingerprint, std::move(receiver), std::move(sink),
      remote,          std::move(reply),   {}};
  webrtc_actor::start_session_actor(std::move(inputs), std::move(wake_commands));

  auto waiting = started.recv();
  std::optional<base::Status> outcome = co_await std::move(waiting);
  if (!outcome) {
    co_return base::fail(errors::kSessionStartFailed);
  }
  if (!*outcome) {
    co_return base::fail(outcome->error());
  }
  SESSIONS.insert(std::move(handle));
  co_return CreatedSession{std::move(session_id), std::move(fingerprint)};
}

}  // namespace quillmere::private_link::native
