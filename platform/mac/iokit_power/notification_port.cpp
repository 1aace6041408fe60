#include "platform/mac/iokit_power/notification_port.hpp"

#include <unistd.h>

#include <utility>

namespace mac::iokit_power {
namespace {

const InhibitRequest DELAY_SLEEP = {"sleep", "quillmere", "finishing work before sleep", "delay"};

}  // namespace

base::Result<std::unique_ptr<NotificationPort>> NotificationPort::open() {
  auto logind = Logind::connect();
  if (!logind) {
    return base::fail(logind.error());
  }
  std::unique_ptr<NotificationPort> port(new NotificationPort(std::move(*logind)));
  NotificationPort* self = port.get();
  if (auto watched = port->logind_->watch_prepare_for_sleep(
          [self](bool start) { self->on_prepare_for_sleep(start); });
      !watched) {
    return base::fail(watched.error());
  }
  if (auto locked = port->take_delay_lock(); !locked) {
    return base::fail(locked.error());
  }
  return port;
}

NotificationPort::~NotificationPort() {
  release_delay_lock();
}

int NotificationPort::fd() const {
  return logind_ ? logind_->fd() : -1;
}

std::vector<PowerMessage> NotificationPort::read_messages() {
  while (logind_) {
    if (!logind_->process()) {
      // Without the bus no lock can be held and no message can come.
      logind_.reset();
      release_delay_lock();
      break;
    }
    if (!std::exchange(wake_pending_, false)) {
      break;
    }
    // Without a fresh lock the next sleep does not wait for us, but messages still come. The
    // call may queue what arrives meanwhile, so the loop processes once more.
    (void)take_delay_lock();
  }
  return std::exchange(arrived_, {});
}

void NotificationPort::allow_power_change(std::uint64_t argument) {
  if (argument == sleeps_) {
    release_delay_lock();
  }
}

base::Status NotificationPort::take_delay_lock() {
  if (delay_lock_ >= 0) {
    return {};
  }
  auto fd = logind_->inhibit(DELAY_SLEEP);
  if (!fd) {
    return base::fail(fd.error());
  }
  delay_lock_ = *fd;
  return {};
}

void NotificationPort::release_delay_lock() {
  if (delay_lock_ >= 0) {
    ::close(delay_lock_);
    delay_lock_ = -1;
  }
}

// Runs inside Logind::process(): only notes what came, so no bus call nests in the dispatch.
void NotificationPort::on_prepare_for_sleep(bool start) {
  if (start) {
    arrived_.push_back({MessageKind::will_sleep, ++sleeps_});
  } else {
    wake_pending_ = true;
    arrived_.push_back({MessageKind::has_powered_on, 0});
  }
}

}  // namespace mac::iokit_power
