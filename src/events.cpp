#include "src/events.hpp"

#include <algorithm>
#include <atomic>

#include "platform/framework/engine.hpp"
#include "platform/framework/json_text.hpp"

namespace quillmere {

// One registered listener: the values sent to it and not yet delivered. Values go to the
// engine thread in batches: a send that finds no delivery turn queued queues one, and that turn
// takes everything that arrived before it ran.
struct Events::Listener {
  // Values in the order sent: for a function that takes JSON text, runs of values as one JSON
  // array text each (written by the producers, so the engine thread only parses); otherwise,
  // and for values that JSON text cannot carry, one value each.
  struct Run {
    std::string text;       // "[" and `count` values, the closing bracket added at delivery
    std::size_t count = 0;  // 0: a run of the one `value`
    base::Json value;
  };
  // Values per text run: a large backlog crosses in pieces of bounded size.
  static constexpr std::size_t kRunLimit = 1024;

  std::mutex mutex;        // leaf lock: nothing is taken while it is held
  std::vector<Run> queue;  // guarded by mutex
  // Written under mutex, read without it by the delivery turn before each value; false once
  // detached, for good.
  std::atomic<bool> attached{true};
  bool ended = false;       // guarded by mutex; the delivery side has finished
  bool scheduled = false;   // guarded by mutex; a delivery turn is queued
  bool takes_text = false;  // set before the listener is published, constant after

  // Engine thread only.
  framework::FunctionRef function;
  framework::CleanupRegistration cleanup;

  // Takes `value` (or its JSON text, when there is one and the function takes text) unless the
  // listener has ended; sets `schedule` when a turn must be queued.
  bool offer(const base::Json& value, const std::string* text, bool& schedule) {
    std::lock_guard lock(mutex);
    if (ended) {
      return false;
    }
    if (takes_text && text != nullptr) {
      append_text(*text);
    } else {
      queue.push_back(Run{{}, 0, value});  // the listener's own deep copy
    }
    schedule = !scheduled;
    scheduled = true;
    return true;
  }

  void append_text(const std::string& text) {
    if (queue.empty() || queue.back().count == 0 || queue.back().count >= kRunLimit) {
      queue.push_back(Run{"[", 0, {}});
    }
    Run& run = queue.back();
    if (run.count > 0) {
      run.text.push_back(',');
    }
    run.text.append(text);
    ++run.count;
  }

  // Closes the listener: what is still queued is dropped, and a turn is queued (when none is)
  // to end the delivery side. True when that turn must be posted.
  bool close() {
    std::vector<Run> dropped;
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
    std::vector<Run> batch;
    {
      std::lock_guard lock(self->mutex);
      batch.swap(self->queue);
      self->scheduled = false;
    }
    // Checked before each value: a listener detached by an earlier call of this batch (or
    // from another thread meanwhile) gets nothing more.
    const std::function<bool()> go_on = [&self] { return self->is_attached(); };
    for (Run& run : batch) {
      if (!go_on()) {
        break;
      }
      if (run.count > 0) {
        run.text.push_back(']');
        self->function->call_each_on_engine(run.text, run.count, go_on);
      } else {
        self->function->call_on_engine({framework::Value::from_json(run.value)});
      }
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
  entry->takes_text = listener->takes_json_text();
  entry->function = std::move(listener);
  std::weak_ptr<Listener> weak = entry;
  Events* owner = &events;
  auto detach = [owner, weak] { owner->detach(weak); };
  {
    std::lock_guard lock(events.mutex_);
    events.listeners_.push_back(entry);
    events.count_text_listeners();
  }
  // On a context that has already ended this detaches at once.
  entry->cleanup = host.add_cleanup(detach);
  return framework::make_native_function([detach](std::vector<framework::Value>) { detach(); });
}

bool Events::try_send(Events& events, base::Json value) {
  // The JSON text is written once, outside the lock, for every listener that takes text, into
  // a buffer each producing thread keeps.
  thread_local std::string text;
  text.clear();
  const bool has_text = events.text_listeners_.load(std::memory_order_relaxed) > 0 &&
                        framework::write_engine_json(value, text);
  // Few listeners per module: a small fixed list avoids an allocation per send.
  ListenerRef to_schedule[4];
  std::vector<ListenerRef> more;
  std::size_t n = 0;
  bool any = false;
  {
    std::lock_guard lock(events.mutex_);
    const std::size_t before = events.listeners_.size();
    std::erase_if(events.listeners_, [&](const ListenerRef& l) {
      bool schedule = false;
      if (!l->offer(value, has_text ? &text : nullptr, schedule)) {
        return true;
      }
      if (schedule) {
        if (n < std::size(to_schedule)) {
          to_schedule[n++] = l;
        } else {
          more.push_back(l);
        }
      }
      return false;
    });
    if (events.listeners_.size() != before) {
      events.count_text_listeners();
    }
    any = !events.listeners_.empty();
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

void Events::count_text_listeners() {
  std::size_t count = 0;
  for (const auto& l : listeners_) {
    count += l->takes_text ? 1 : 0;
  }
  text_listeners_.store(count, std::memory_order_relaxed);
}

void Events::clear(Events& events) {
  std::vector<ListenerRef> dropped;
  {
    std::lock_guard lock(events.mutex_);
    dropped.swap(events.listeners_);
    events.count_text_listeners();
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
    count_text_listeners();
  }
  // Only the first detach closes it; a second one, from either holder, finds it gone.
  if (removed && listener->close()) {
    Listener::schedule(std::move(listener));
  }
}

}  // namespace quillmere
