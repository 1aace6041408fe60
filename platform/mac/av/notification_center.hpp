#pragma once
// The default notification center, reduced to what the media code uses: block observers for
// a notification name from one object, delivered on the main queue.
//
//   auto token = NotificationCenter::default_center().add_observer(
//       kPlayerItemDidPlayToEndTime, item.get(), [] { ... });   // runs on the main thread
//   NotificationCenter::default_center().remove_observer(token);
//
// Posting may happen on any thread; each matching observer's callback is queued on the main
// queue. An observer removed before its queued callback runs is not called.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mac::av {

inline constexpr std::string_view kPlayerItemDidPlayToEndTime =
    "AVPlayerItemDidPlayToEndTimeNotification";
inline constexpr std::string_view kPlayerItemTimeJumped = "AVPlayerItemTimeJumpedNotification";
inline constexpr std::string_view kPlayerItemFailedToPlayToEndTime =
    "AVPlayerItemFailedToPlayToEndTimeNotification";
inline constexpr std::string_view kWindowWillClose = "NSWindowWillCloseNotification";

using ObserverToken = std::uint64_t;

class NotificationCenter {
 public:
  static NotificationCenter& default_center();

  // Observes `name` posted by `object` (compared by address; null observes every sender).
  // Any thread.
  ObserverToken add_observer(std::string_view name, const void* object,
                             std::function<void()> callback);
  // Removing an unknown or already removed token does nothing. Any thread.
  void remove_observer(ObserverToken token);

  // Queues the callback of every matching observer on the main queue. Any thread.
  void post(std::string_view name, const void* object);

  std::size_t observer_count();

 private:
  struct Observer {
    ObserverToken token;
    std::string name;
    const void* object;
    std::function<void()> callback;
  };

  bool registered(ObserverToken token);

  std::mutex mutex_;
  std::vector<Observer> observers_;  // guarded by mutex_
  ObserverToken next_ = 1;           // guarded by mutex_
};

}  // namespace mac::av
