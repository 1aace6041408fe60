#pragma once
// logind on the system bus, through sd-bus: inhibitor locks and the PrepareForSleep signal.
//
// The bus is the one named by $DBUS_SYSTEM_BUS_ADDRESS, else the standard system socket. One
// Logind is used by one thread at a time.

#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.hpp"

struct sd_bus;
struct sd_bus_slot;

namespace mac::iokit_power {

struct InhibitRequest {
  std::string what;  // "sleep" or "idle"
  std::string who;
  std::string why;
  std::string mode;  // "block" or "delay"
};

class Logind {
 public:
  // "io_error" when the system bus cannot be reached.
  [[nodiscard]] static base::Result<std::unique_ptr<Logind>> connect();
  ~Logind();
  Logind(const Logind&) = delete;
  Logind& operator=(const Logind&) = delete;

  // A lock held until the returned descriptor (close-on-exec) is closed; "io_error" when logind
  // is absent or refuses it.
  [[nodiscard]] base::Result<int> inhibit(const InhibitRequest& request);

  // on_prepare(start) runs inside process() for each PrepareForSleep that logind itself sends;
  // signals from other senders on the bus are not delivered. "io_error" when the match fails.
  [[nodiscard]] base::Status watch_prepare_for_sleep(std::function<void(bool)> on_prepare);

  // For a run-loop source: readable when the bus has sent something.
  int fd() const;
  // Handles everything waiting, never blocks; false once the connection is gone.
  bool process();

 private:
  explicit Logind(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
  sd_bus_slot* match_ = nullptr;
  std::function<void(bool)> on_prepare_;
};

}  // namespace mac::iokit_power
