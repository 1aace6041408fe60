#pragma once
// Sessions still open when the process exits are closed, and their actors given a moment to
// end, before the process's static objects are destroyed: an actor running on past that point
// would use destroyed library state (asio's error categories among it).

#include <chrono>

namespace quillmere::private_link::webrtc_actor::internal {

inline constexpr std::chrono::seconds kExitDrainBudget{2};

// Held by each running actor; the first one arms the exit handler. Any thread.
class LiveActor {
 public:
  LiveActor();
  ~LiveActor();
  LiveActor(const LiveActor&) = delete;
  LiveActor& operator=(const LiveActor&) = delete;
};

// Closes every registered session and waits up to `budget` for all actors to end; true when
// none is left. Run by the exit handler; callable directly.
bool close_sessions_and_drain(std::chrono::steady_clock::duration budget);

}  // namespace quillmere::private_link::webrtc_actor::internal
