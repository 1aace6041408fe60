#pragma once
// Starting a native private-link session, and the sink through which its actor reports events.
//
// For whoever writes the session actor: a createSession under an id that is already registered
// replaces the registry entry without posting Close. The replaced handle was the last holder of
// the old session's command sender (besides clones held by calls still in flight), so once those
// are gone the old actor's `recv()` yields nothing. The actor must treat that exactly like
// Close: tear down the connection and report "closed", or a session keeps running that
// JavaScript can no longer reach.

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "platform/base/error.hpp"
#include "src/private_link/webrtc/session_types.hpp"

namespace quillmere::private_link::native {

inline constexpr std::size_t kMaxSessionIdBytes = 128;

// Shared and callable from any thread: the actor calls it from whichever runtime thread runs it.
using SessionEventSink = std::function<void(NativeSessionEvent)>;

// Encodes each event and broadcasts it on private_link::EVENTS; events that reach no listener
// are lost.
SessionEventSink session_event_sink();

struct CreatedSession {
  std::string session_id;
  std::string local_fingerprint;
};

// The production path of createSession: checks the id (1 to 128 bytes, else
// "invalid_session_id"), makes the session's DTLS certificate (its codes) and WebRTC stack,
// starts the session actor and registers the handle once the actor reports its candidates
// gathered. Errors besides those: the actor's start codes ("turn_relay_unavailable",
// "no_ice_candidates", "candidate_initialization_failed", the last TURN error of a relay-only
// session) and "session_start_failed" (the actor dropped its reply). A failure registers
// nothing. Engine thread; suspends while the actor starts.
asio::awaitable<base::Result<CreatedSession>> create_native_session(SessionCreateOptions options,
                                                                    SessionEventSink sink);

}  // namespace quillmere::private_link::native
