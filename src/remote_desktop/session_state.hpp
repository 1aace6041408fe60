#pragma once
// The small remote-desktop state every private-link session carries, and the commands the
// remote-desktop side posts into the session actor.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/runtime/semaphore.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop {

enum class RemoteRole : std::uint8_t { Host = 0, Viewer = 1 };

// Shared by the session handle, every native remote session built on it and the session actor;
// any thread. The four flags are read with acquire and written with release ordering.
class RemoteState {
 public:
  static constexpr std::size_t kVideoPermits = 16;
  static constexpr std::size_t kReliablePermits = 256;

  // Builds the state around the session's own authenticated flag.
  static std::shared_ptr<RemoteState> create(std::shared_ptr<std::atomic<bool>> authenticated);

  // Empties the pending-pointer slot.
  void clear_pointer();
  void set_pointer(float x, float y);
  // Stores the newest position; true when the slot was empty, so a flush must be asked for.
  bool store_pointer(float x, float y);
  // Puts back a position that could not be written yet, unless a newer one arrived meanwhile.
  void put_back_pointer(float x, float y);
  std::optional<std::pair<float, float>> take_pointer();
  std::optional<std::pair<float, float>> peek_pointer();

  const std::shared_ptr<std::atomic<bool>> authenticated;
  runtime::Semaphore video_permits{kVideoPermits};
  runtime::Semaphore reliable_permits{kReliablePermits};
  std::atomic<bool> pointer_open{false};
  std::atomic<bool> business_open{false};
  std::atomic<bool> video_ready{false};
  std::atomic<bool> closed{false};

 private:
  explicit RemoteState(std::shared_ptr<std::atomic<bool>> flag) : authenticated(std::move(flag)) {}

  std::mutex pointer_mutex_;
  std::optional<std::pair<float, float>> pending_pointer_;  // guarded by pointer_mutex_
};

struct Attach {
  RemoteRole role;
  std::shared_ptr<RemoteSessionHandler> handler;
};
struct Video {
  runtime::Permit permit;
  EncodedFrame frame;
};
struct RequestKeyframe {};
struct FlushPointer {};
struct Reliable {
  bool display_switch = false;
  runtime::Permit permit;
  std::chrono::steady_clock::time_point deadline;
  base::Bytes bytes;
};
struct Reset {};

using RemoteCmd = std::variant<Attach, Video, RequestKeyframe, FlushPointer, Reliable, Reset>;

}  // namespace quillmere::remote_desktop
