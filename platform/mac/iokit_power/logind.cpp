#include "platform/mac/iokit_power/logind.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include "platform/base/errors.hpp"

namespace mac::iokit_power {
namespace {

constexpr const char* DESTINATION = "org.freedesktop.login1";
constexpr const char* PATH = "/org/freedesktop/login1";
constexpr const char* MANAGER = "org.freedesktop.login1.Manager";

base::Error bus_error(const char* operation, int negative_errno) {
  return {base::errors::kIoError, std::string(operation) + ": " + std::strerror(-negative_errno)};
}

}  // namespace

base::Result<std::unique_ptr<Logind>> Logind::connect() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    return base::fail(bus_error("open the system bus", r));
  }
  return std::unique_ptr<Logind>(new Logind(bus));
}

Logind::~Logind() {
  sd_bus_slot_unref(match_);
  sd_bus_flush_close_unref(bus_);
}

base::Result<int> Logind::inhibit(const InhibitRequest& request) {
  sd_bus_error error{};  // as SD_BUS_ERROR_NULL, which is a C compound literal
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, DESTINATION, PATH, MANAGER, "Inhibit", &error, &reply, "ssss",
                             request.what.c_str(), request.who.c_str(), request.why.c_str(),
                             request.mode.c_str());
  if (r < 0) {
    std::string detail = std::string("Inhibit: ") + (error.message ? error.message : "");
    sd_bus_error_free(&error);
    return base::fail(base::errors::kIoError, std::move(detail));
  }
  int borrowed = -1;
  r = sd_bus_message_read(reply, "h", &borrowed);
  // The reply owns its descriptor; our copy holds the lock after the reply is gone.
  const int fd = r < 0 ? -1 : ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  sd_bus_message_unref(reply);
  if (r < 0) {
    return base::fail(bus_error("read the Inhibit reply", r));
  }
  if (fd < 0) {
    return base::fail(bus_error("keep the inhibitor descriptor", -saved));
  }
  return fd;
}

base::Status Logind::watch_prepare_for_sleep(std::function<void(bool)> on_prepare) {
  on_prepare_ = std::move(on_prepare);
  // The sender in the rule makes the bus deliver only what logind's own name sends.
  auto handler = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) >= 0) {
      static_cast<Logind*>(self)->on_prepare_(start != 0);
    }
    return 0;
  };
  if (int r = sd_bus_match_signal(bus_, &match_, DESTINATION, PATH, MANAGER, "PrepareForSleep",
                                  handler, this);
      r < 0) {
    return base::fail(bus_error("watch PrepareForSleep", r));
  }
  return {};
}

int Logind::fd() const {
  return sd_bus_get_fd(bus_);
}

bool Logind::process() {
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      return false;
    }
    if (r == 0) {
      return sd_bus_is_open(bus_) > 0;
    }
  }
}

}  // namespace mac::iokit_power
