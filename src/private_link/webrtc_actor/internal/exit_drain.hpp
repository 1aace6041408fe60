#pragma once
// Sessions still open when the process exits are closed, and their actors waited for, before
// the process's static objects are destroyed: an actor running on past that point would use
// destroyed library state (asio's error categories among it).

#include "platform/base/exit_drain.hpp"

namespace quillmere::private_link::webrtc_actor::internal {

// Held by each running actor; the first one registers the exit action. Any thread.
class LiveActor {
 public:
  LiveActor();

 private:
  base::LiveWork live_;
};

}  // namespace quillmere::private_link::webrtc_actor::internal
