#include "src/events.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/framework/engine.hpp"

namespace quillmere {

// One registered listener: the values sent to it and not yet delivered. Values go to the
// engine thread in batches: a send that finds no delivery turn queued queues one, and that turn
// takes everything that arrived before it ran.
struct Events::Listener {
  std::mutex mutex;               // leaf lock: nothing is taken while it is held
  std::vector<base::Json> queue;  // guarded by mutex
  // Written under mutex, read without it by the delivery turn before each value; false once
  // detached, for good.
  std::atomic<bool> attached{true};
  bool ended = false;      // guarded by mutex; the delivery side has finished
  bool scheduled = false;  // guarded by mutex; a delivery turn is queued

  // Engine thread only.
  framework::FunctionRef function;
  framework::CleanupRegistration cleanup;

  // Takes `value` unless the listener has ended; sets `schedule` when a turn must be queued.
  // `value` is moved from only when taken.
  template <class V>
  bool offer(V&& value, bool& schedule) {
    std::lock_guard lock(mutex);
    if (ended) {
      return false;
    }
    queue.push_back(std::forward<V>(value));  // the listener's own deep copy, or the only one
    schedule = !scheduled;
    scheduled = true;
    return true;
  }

  // Closes the listener: what is still queued is dropped, and a turn is queued (when none is)
  // to end the delivery side. True when that turn must be posted.
  bool close() {
    std::vector<base::Json> dropped;
    std::lock_guard lock(mutex);
    attached.store(false, std::memory_order_release);
    dropped.swap(queue);
    const bool schedule = !scheduled && !ended;
    scheduled = true;
    return schedule;
  }

  bool is_attached() const { return attached.load(std::memory_order_acquire); }

  // One delivery turn on the engine thread.
  static void turn(const std::shared_ptr<Listener>& self) {
    std::vector<base::Json> batch;
    {
      std::lock_guard lock(self->mutex);
      batch.swap(self->queue);
      self->scheduled = false;
    }
    for (base::Json& value : batch) {
      // Checked before each value: a listener detached by an earlier call of this batch (or
      // from another thread meanwhile) gets nothing more.
      if (!self->is_attached()) {
        break;
      }
      self->function->call_on_engine({framework::Value::from_json(value)});
    }
    if (!self->is_attached()) {
      self->finish();
    }
  }

  static void schedule(std::shared_ptr<Listener> self) {
    framework::post_to_engine([self = std::move(self)] { turn(self); });
  }

  void finish() {
    {
      std::lock_guard lock(mutex);
      if (ended) {
        return;
      }
      ended = true;
      queue.clear();
    }
    cleanup.end();
    function.reset();
  }
};

framework::FunctionRef Events::listen(Events& events, framework::FunctionRef listener,
                                      framework::CallHost& host) {
  auto entry = std::make_shared<Listener>();
  entry->function = std::move(listener);
  std::weak_ptr<Listener> weak = entry;
  Events* owner = &events;
  auto detach = [owner, weak] { owner->detach(weak); };
  {
    std::lock_guard lock(events.mutex_);
    events.listeners_.push_back(entry);
  }
  // On a context that has already ended this detaches at once.
  entry->cleanup = host.add_cleanup(detach);
  return framework::make_native_function([detach](std::vector<framework::Value>) { detach(); });
}

bool Events::try_send(Events& events, base::Json value) {
  // Few listeners per module: a small fixed list avoids an allocation per send.
  ListenerRef to_schedule[4];
  std::vector<ListenerRef> more;
  std::size_t n = 0;
  bool any = false;
  {
    std::lock_guard lock(events.mutex_);
    auto& listeners = events.listeners_;
    for (std::size_t i = 0; i < listeners.size();) {
      const ListenerRef& l = listeners[i];
      bool schedule = false;
      // The last listener takes the value itself: with one listener, the usual case, a large
      // message is never copied here.
      const bool taken = i + 1 == listeners.size() ? l->offer(std::move(value), schedule)
                                                   : l->offer(std::as_const(value), schedule);
      if (!taken) {
        listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (schedule) {
        if (n < std::size(to_schedule)) {
          to_schedule[n++] = l;
        } else {
          more.push_back(l);
        }
      }
      ++i;
    }
    any = !listeners.empty();
  }
  // Posted after the unlock: the engine's queue has a lock of its own.
  for (std::size_t i = 0; i < n; ++i) {
    Listener::schedule(std::move(to_schedule[i]));
  }
  for (auto& l : more) {
    Listener::schedule(std::move(l));
  }
  return any;
}

void Events::clear(Events& events) {
  std::vector<ListenerRef> dropped;
  {
    std::lock_guard lock(events.mutex_);
    dropped.swap(events.listeners_);
  }
  for (auto& l : dropped) {
    if (l->close()) {
      Listener::schedule(l);
    }
  }
}

std::size_t Events::listener_count() {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

void Events::detach(const std::weak_ptr<Listener>& weak) {
  ListenerRef listener = weak.lock();
  if (!listener) {
    return;
  }
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    removed = std::erase(listeners_, listener) > 0;
  }
  // Only the first detach closes it; a second one, from either holder, finds it gone.
  if (removed && listener->close()) {
    Listener::schedule(std::move(listener));
  }
}

}  // namespace quillmere
