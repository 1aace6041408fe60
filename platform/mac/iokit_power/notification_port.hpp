#pragma once
// System power messages: will sleep, can sleep, has powered on, power source changed.
//
// The stand-in reads them as lines from the path in $QUILLMERE_POWER_EVENTS (normally a FIFO
// that a test or a system hook writes): "will-sleep N", "can-sleep N", "did-wake",
// "power-source-changed". Allowing a power change appends "allow N" to the file named by
// $QUILLMERE_POWER_ACKS when that is set. Without $QUILLMERE_POWER_EVENTS the port has no
// descriptor and never delivers a message. Owned and used by one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace mac::iokit_power {

inline constexpr const char* POWER_EVENTS_ENV = "QUILLMERE_POWER_EVENTS";
inline constexpr const char* POWER_ACKS_ENV = "QUILLMERE_POWER_ACKS";
inline constexpr std::size_t MAX_MESSAGE_LINE = 256;

enum class MessageKind { will_sleep, can_sleep, has_powered_on, power_source_changed, other };

struct PowerMessage {
  MessageKind kind = MessageKind::other;
  std::uint64_t argument = 0;
  friend bool operator==(const PowerMessage&, const PowerMessage&) = default;
};

// One line without its newline; unknown or malformed lines are MessageKind::other.
PowerMessage parse_power_message(std::string_view line);

class NotificationPort {
 public:
  // "io_error" when $QUILLMERE_POWER_EVENTS names something that cannot be opened.
  [[nodiscard]] static base::Result<std::unique_ptr<NotificationPort>> open();
  ~NotificationPort();
  NotificationPort(const NotificationPort&) = delete;
  NotificationPort& operator=(const NotificationPort&) = delete;

  // For a run-loop source; -1 when the port has no event source.
  int fd() const { return fd_; }
  // The messages readable now (never blocks). After the end of a regular file, fd() is -1.
  std::vector<PowerMessage> read_messages();
  void allow_power_change(std::uint64_t argument);

 private:
  NotificationPort(int fd, std::string acks) : fd_(fd), acks_(std::move(acks)) {}
  int fd_;
  std::string acks_;
  std::string pending_;  // a partial line; dropped past MAX_MESSAGE_LINE
};

}  // namespace mac::iokit_power
