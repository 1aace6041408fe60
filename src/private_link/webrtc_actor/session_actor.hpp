#pragma once
// The task that drives one private-link session: it gathers the session's candidates, answers
// its start reply, then runs the event loop over the WebRTC stack, the host sockets, the TURN
// relay and the command channel until the session ends with a "closed" event.
//
//   auto [tx, rx] = runtime::oneshot<base::Status>();
//   start_session_actor(ActorInputs{..., std::move(tx)});
//   auto started = co_await rx.recv();   // nullopt: the actor dropped the reply
//
// The actor is the only code that touches the stack, the sockets and the relay; everything
// else reaches it through the command channel and the shared remote state.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/unbounded.hpp"
#include "platform/webrtc/peer/config.hpp"
#include "platform/webrtc/peer/peer_connection.hpp"
#include "src/private_link/ice_turn/turn_relay.hpp"
#include "src/private_link/webrtc/session_handle.hpp"
#include "src/private_link/webrtc/session_types.hpp"
#include "src/remote_desktop/session_state.hpp"

namespace quillmere::private_link::webrtc_actor {

// Called from the runtime thread that runs the actor.
using EventSink = std::function<void(NativeSessionEvent)>;

inline constexpr std::chrono::milliseconds kStatisticsInterval{500};
inline constexpr std::chrono::milliseconds kTurnAllocateBudget{4000};
inline constexpr std::string_view kBusinessLabel = "quillmere-v1";
inline constexpr std::uint32_t kSctpBufferBytes = 4 * 1024 * 1024;

// The stack configuration every session gets: the provider, the certificate, statistics every
// 500 ms, SCTP send and receive buffers of 4 MiB; a remote-desktop session also takes video (H.264,
// see VideoOptions).
webrtc::peer::PeerConfig make_peer_config(
    std::shared_ptr<const webrtc::crypto::CryptoProvider> crypto,
    webrtc::crypto::DtlsCertificate certificate, bool remote_desktop);

struct ActorInputs {
  std::unique_ptr<webrtc::peer::PeerConnection> rtc;
  SessionCreateOptions options;
  std::string local_fingerprint;
  runtime::Receiver<SessionCmd> commands;
  EventSink events;
  std::shared_ptr<remote_desktop::RemoteState> remote_state;
  // Answered once: success, or "turn_relay_unavailable", "no_ice_candidates",
  // "candidate_initialization_failed", or the last TURN resolution/allocation code of a
  // relay-only session.
  runtime::OneshotSender<base::Status> start_reply;
  // Extra TLS roots for TURN over TLS (deployments with a private CA, tests).
  ice_turn::TurnTlsTrust turn_trust;
};

// Starts the actor as a detached task on one of the runtime's I/O threads. `wake_commands`
// names the command channel without keeping it open; the actor uses it once, when it ends, so
// that posts after the end fail. Any thread; never blocks.
void start_session_actor(ActorInputs inputs, runtime::WeakSender<SessionCmd> wake_commands);

}  // namespace quillmere::private_link::webrtc_actor
