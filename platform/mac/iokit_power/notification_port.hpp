#pragma once
// System power messages from logind: the machine will sleep, and it has powered on again.
//
// The port holds a logind "sleep" delay lock, so the system waits for us before it sleeps:
// allowing the power change releases the lock, and a fresh one is taken on wake. Messages come
// from logind's PrepareForSleep signal on the system bus. Owned and used by one thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mac/iokit_power/logind.hpp"

namespace mac::iokit_power {

enum class MessageKind { will_sleep, has_powered_on };

struct PowerMessage {
  MessageKind kind = MessageKind::has_powered_on;
  std::uint64_t argument = 0;  // for will_sleep: what allow_power_change takes
  friend bool operator==(const PowerMessage&, const PowerMessage&) = default;
};

class NotificationPort {
 public:
  // "io_error" when the system bus cannot be reached, or logind is not there to grant the lock.
  [[nodiscard]] static base::Result<std::unique_ptr<NotificationPort>> open();
  ~NotificationPort();
  NotificationPort(const NotificationPort&) = delete;
  NotificationPort& operator=(const NotificationPort&) = delete;

  // For a run-loop source; -1 once the bus has gone away.
  int fd() const;
  // The messages that have arrived (never blocks).
  std::vector<PowerMessage> read_messages();
  // Lets the sleep announced with `argument` go ahead; other arguments are ignored.
  void allow_power_change(std::uint64_t argument);

 private:
  explicit NotificationPort(std::unique_ptr<Logind> logind) : logind_(std::move(logind)) {}
  [[nodiscard]] base::Status take_delay_lock();
  void release_delay_lock();
  void on_prepare_for_sleep(bool start);

  std::unique_ptr<Logind> logind_;  // null once the bus has gone away
  int delay_lock_ = -1;
  std::uint64_t sleeps_ = 0;  // will_sleep messages so far; the last one's argument
  bool wake_pending_ = false;
  std::vector<PowerMessage> arrived_;
};

}  // namespace mac::iokit_power
