#include "tools/tidal-nook/power_layer.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/bytes.hpp"
#include "platform/base/utf8.hpp"
#include "platform/mac/iokit_power/assertion.hpp"
#include "platform/mac/iokit_power/notification_port.hpp"
#include "platform/mac/iokit_power/power_source.hpp"
#include "platform/mac/iokit_power/run_loop.hpp"

namespace quillmere::tidal_nook {
namespace {

namespace power = mac::iokit_power;
using namespace std::chrono_literals;

enum MonitorState { IDLE = 0, STARTING = 1, RUNNING = 2, STOPPING = 3 };

// How often the power-source watch compares the providing source with the last one seen.
constexpr auto POWER_SOURCE_POLL = 1000ms;

struct AssertState {
  std::mutex lock;       // g_assert_lock
  bool active = false;   // guarded by lock
  std::uint32_t id = 0;  // guarded by lock
};

// Every field is guarded by lock; each state change is broadcast on cond.
struct MonitorGlobals {
  std::mutex lock;
  std::condition_variable cond;
  MonitorState state = IDLE;
  PowerCallbacks callbacks;
  void* user_data = nullptr;
  bool stop_requested = false;
  int start_result = 0;
  bool self_stop = false;
  std::thread thread;
  std::thread::id thread_id;
  std::shared_ptr<power::RunLoop> run_loop;
};

// Never destroyed: a detached monitor thread may outlive static destructors.
AssertState& asserts() {
  static AssertState* s = new AssertState();
  return *s;
}
MonitorGlobals& monitor() {
  static MonitorGlobals* m = new MonitorGlobals();
  return *m;
}

void release_held_assertion() {
  AssertState& a = asserts();
  std::lock_guard lock(a.lock);
  if (a.active) {
    const std::uint32_t id = a.id;
    a.active = false;
    a.id = 0;
    (void)power::release_assertion(id);
  }
}

// One callback and the user data, read under the lock; the call itself runs without it.
template <class Callback>
std::pair<Callback, void*> callback_of(Callback PowerCallbacks::*member) {
  MonitorGlobals& m = monitor();
  std::lock_guard lock(m.lock);
  return {m.callbacks.*member, m.user_data};
}

void on_will_sleep(power::NotificationPort& port, std::uint64_t argument) {
  const bool lid = macos_power_is_clamshell_closed();
  auto [callback, user_data] = callback_of(&PowerCallbacks::will_sleep);
  if (callback != nullptr) {
    callback(lid, user_data);
  }
  // Only after the callback: the system waits for us before it sleeps.
  port.allow_power_change(argument);
}

void on_power_source() {
  auto [callback, user_data] = callback_of(&PowerCallbacks::power_source);
  if (callback != nullptr) {
    callback(macos_power_is_on_ac(), user_data);
  }
}

void on_message(power::NotificationPort& port, const power::PowerMessage& message) {
  switch (message.kind) {
    case power::MessageKind::will_sleep:
      on_will_sleep(port, message.argument);
      break;
    case power::MessageKind::has_powered_on: {
      auto [callback, user_data] = callback_of(&PowerCallbacks::did_wake);
      if (callback != nullptr) {
        callback(user_data);
      }
      break;
    }
  }
}

void on_entry(const std::shared_ptr<power::RunLoop>& loop) {
  MonitorGlobals& m = monitor();
  std::unique_lock lock(m.lock);
  if (m.state != STARTING) {
    return;
  }
  m.run_loop = loop;
  m.start_result = 1;
  m.state = RUNNING;
  m.cond.notify_all();
  const bool stop = m.stop_requested;
  lock.unlock();
  if (stop) {
    loop->stop();
  }
}

void start_failed() {
  MonitorGlobals& m = monitor();
  std::lock_guard lock(m.lock);
  m.start_result = -1;
  m.state = STOPPING;
  m.cond.notify_all();
}

void finish_thread(const std::shared_ptr<power::RunLoop>& loop) {
  MonitorGlobals& m = monitor();
  std::lock_guard lock(m.lock);
  if (m.run_loop == loop) {
    m.run_loop.reset();
  }
  if (m.self_stop) {
    m.self_stop = false;
    m.stop_requested = false;
    m.state = IDLE;
    m.cond.notify_all();
  }
}

void monitor_main() {
  {
    std::lock_guard lock(monitor().lock);
    monitor().thread_id = std::this_thread::get_id();
  }
  auto port = power::NotificationPort::open();
  if (!port) {
    start_failed();
    return;
  }
  auto loop = power::RunLoop::current();
  const int port_fd = (*port)->fd();
  if (port_fd >= 0) {
    loop->add_source(port_fd, [&port, &loop, port_fd] {
      for (const auto& message : (*port)->read_messages()) {
        on_message(**port, message);
      }
      if ((*port)->fd() < 0) {
        loop->remove_source(port_fd);
      }
    });
  }
  auto last_source = power::providing_power_source_type();
  const int timer = loop->add_timer(POWER_SOURCE_POLL, [&last_source] {
    auto now = power::providing_power_source_type();
    if (now != last_source) {
      last_source = std::move(now);
      on_power_source();
    }
  });
  loop->add_entry_observer([&loop] { on_entry(loop); });
  loop->run();
  loop->remove_timer(timer);
  loop->remove_source(port_fd);
  finish_thread(loop);
}

void stop_monitor_internal(bool release_assertion) {
  MonitorGlobals& m = monitor();
  std::unique_lock lock(m.lock);
  m.callbacks = {};
  m.user_data = nullptr;
  const bool self = m.thread_id == std::this_thread::get_id() && m.state != IDLE;
  for (bool done = false; !done;) {
    switch (m.state) {
      case STARTING:
        m.stop_requested = true;
        m.cond.wait(lock);
        break;
      case IDLE:
        done = true;
        break;
      case RUNNING: {
        m.state = STOPPING;
        m.stop_requested = true;
        if (self) {
          m.self_stop = true;
          m.thread.detach();
        }
        auto loop = m.run_loop;
        lock.unlock();
        if (loop) {
          loop->stop();
        }
        if (self) {
          if (release_assertion) {
            release_held_assertion();
          }
          return;
        }
        m.thread.join();
        lock.lock();
        m.stop_requested = false;
        m.state = IDLE;
        m.cond.notify_all();
        done = true;
        break;
      }
      case STOPPING:
        if (self) {
          done = true;
        } else {
          m.cond.wait(lock);
        }
        break;
    }
  }
  lock.unlock();
  if (release_assertion) {
    release_held_assertion();
  }
}

}  // namespace

bool macos_power_set_prevent_sleep(bool active, const char* reason) {
  AssertState& a = asserts();
  std::lock_guard lock(a.lock);
  if (active && !a.active) {
    std::string name = reason != nullptr && *reason != '\0' ? reason : DEFAULT_ASSERTION_NAME;
    if (!base::is_valid_utf8(name)) {
      name = FALLBACK_ASSERTION_NAME;
    }
    auto id = power::create_assertion(power::PREVENT_USER_IDLE_SYSTEM_SLEEP,
                                      power::ASSERTION_LEVEL_ON, name);
    if (!id) {
      return false;
    }
    a.id = *id;
    a.active = true;
    return true;
  }
  if (!active && a.active) {
    const std::uint32_t id = a.id;
    a.active = false;
    a.id = 0;
    return power::release_assertion(id);
  }
  return true;
}

bool macos_power_is_on_ac() {
  auto type = power::providing_power_source_type();
  return !type || *type != power::BATTERY_POWER;
}

bool macos_power_is_clamshell_closed() {
  return power::lid_closed().value_or(false);
}

int macos_power_monitor_start(const PowerCallbacks* callbacks, void* user_data) {
  stop_monitor_internal(false);
  MonitorGlobals& m = monitor();
  std::unique_lock lock(m.lock);
  m.cond.wait(lock, [&m] { return m.state == IDLE; });
  m.callbacks = callbacks != nullptr ? *callbacks : PowerCallbacks{};
  m.user_data = user_data;
  m.stop_requested = false;
  m.start_result = 0;
  m.self_stop = false;
  m.state = STARTING;
  try {
    m.thread = std::thread(monitor_main);
  } catch (const std::system_error&) {
    m.callbacks = {};
    m.user_data = nullptr;
    m.state = IDLE;
    m.cond.notify_all();
    return -1;
  }
  m.cond.wait(lock, [&m] { return m.state != STARTING; });
  if (m.start_result >= 0) {
    return 0;
  }
  m.callbacks = {};
  m.user_data = nullptr;
  lock.unlock();
  m.thread.join();
  lock.lock();
  m.stop_requested = false;
  m.state = IDLE;
  m.cond.notify_all();
  return -1;
}

void macos_power_monitor_stop() {
  stop_monitor_internal(true);
}

void macos_power_monitor_stop_keep_assertion() {
  stop_monitor_internal(false);
}

bool macos_power_on_monitor_thread() {
  MonitorGlobals& m = monitor();
  std::lock_guard lock(m.lock);
  return m.state != IDLE && m.thread_id == std::this_thread::get_id();
}

}  // namespace quillmere::tidal_nook
