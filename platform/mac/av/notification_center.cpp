#include "platform/mac/av/notification_center.hpp"

#include <algorithm>

#include "platform/dispatch/queue.hpp"

namespace mac::av {

NotificationCenter& NotificationCenter::default_center() {
  static auto* center = new NotificationCenter();
  return *center;
}

ObserverToken NotificationCenter::add_observer(std::string_view name, const void* object,
                                               std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  const ObserverToken token = next_++;
  observers_.push_back(Observer{token, std::string(name), object, std::move(callback)});
  return token;
}

void NotificationCenter::remove_observer(ObserverToken token) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [token](const Observer& o) { return o.token == token; });
}

bool NotificationCenter::registered(ObserverToken token) {
  std::lock_guard lock(mutex_);
  return std::any_of(observers_.begin(), observers_.end(),
                     [token](const Observer& o) { return o.token == token; });
}

void NotificationCenter::post(std::string_view name, const void* object) {
  std::vector<std::pair<ObserverToken, std::function<void()>>> due;
  {
    std::lock_guard lock(mutex_);
    for (const Observer& o : observers_) {
      if (o.name == name && (o.object == nullptr || o.object == object)) {
        due.emplace_back(o.token, o.callback);
      }
    }
  }
  // Callbacks run outside the lock so they may add and remove observers.
  for (auto& [token, callback] : due) {
    dispatch::main_queue().async([this, token = token, callback = std::move(callback)] {
      if (registered(token)) {
        callback();
      }
    });
  }
}

std::size_t NotificationCenter::observer_count() {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

}  // namespace mac::av
