#include "platform/mac/iokit_power/notification_port.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace mac::iokit_power {

PowerMessage parse_power_message(std::string_view line) {
  auto with_argument = [&](std::string_view word, MessageKind kind) -> std::optional<PowerMessage> {
    if (!line.starts_with(word) || line.size() <= word.size() + 1 || line[word.size()] != ' ') {
      return std::nullopt;
    }
    std::string_view digits = line.substr(word.size() + 1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return PowerMessage{kind, value};
  };
  if (auto m = with_argument("will-sleep", MessageKind::will_sleep)) {
    return *m;
  }
  if (auto m = with_argument("can-sleep", MessageKind::can_sleep)) {
    return *m;
  }
  if (line == "did-wake") {
    return {MessageKind::has_powered_on, 0};
  }
  if (line == "power-source-changed") {
    return {MessageKind::power_source_changed, 0};
  }
  return {};
}

base::Result<std::unique_ptr<NotificationPort>> NotificationPort::open() {
  const char* events = std::getenv(POWER_EVENTS_ENV);
  const char* acks = std::getenv(POWER_ACKS_ENV);
  int fd = -1;
  if (events != nullptr && *events != '\0') {
    // Read and write, so a FIFO never reports its end when a writer closes.
    fd = ::open(events, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return base::fail("io_error", std::string("open ") + events + ": " + std::strerror(errno));
    }
  }
  return std::unique_ptr<NotificationPort>(new NotificationPort(fd, acks != nullptr ? acks : ""));
}

NotificationPort::~NotificationPort() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::vector<PowerMessage> NotificationPort::read_messages() {
  std::vector<PowerMessage> out;
  char buffer[1024];
  for (;;) {
    if (fd_ < 0) {
      return out;
    }
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (n <= 0) {
      return out;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending_.find('\n')) != std::string::npos) {
      out.push_back(parse_power_message(std::string_view(pending_).substr(0, newline)));
      pending_.erase(0, newline + 1);
    }
    if (pending_.size() > MAX_MESSAGE_LINE) {
      pending_.clear();
    }
  }
}

void NotificationPort::allow_power_change(std::uint64_t argument) {
  if (acks_.empty()) {
    return;
  }
  int fd = ::open(acks_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  const std::string line = "allow " + std::to_string(argument) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace mac::iokit_power
