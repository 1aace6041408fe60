#pragma once
// A private system bus with a mock logind on it (tests/support/logind_mock.py, python3-dbusmock),
// for tests of code that talks to logind. While it lives, $DBUS_SYSTEM_BUS_ADDRESS names its
// bus, for this process and the children it starts.

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace testing_support {

// One inhibitor lock as logind lists it.
struct InhibitorLock {
  std::string what, who, why, mode;
  friend bool operator==(const InhibitorLock&, const InhibitorLock&) = default;
};

// Whether a sleep delay lock (the kind a power monitor holds) is among `locks`.
inline bool holds_delay_lock(const std::vector<InhibitorLock>& locks) {
  for (const InhibitorLock& l : locks) {
    if (l.what == "sleep" && l.mode == "delay") {
      return true;
    }
  }
  return false;
}

class LogindMock {
 public:
  LogindMock()
      : child_({"/usr/bin/python3", std::string(QM_TEST_DATA_DIR) + "/../support/logind_mock.py"}) {
    auto address = child_.read_line(std::chrono::seconds(30));
    if (address && address->starts_with("unix:")) {
      address_ = *address;
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
  }
  ~LogindMock() {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    child_.close_stdin();
    (void)child_.read_line(std::chrono::seconds(10));  // its end of output: it has cleaned up
  }
  LogindMock(const LogindMock&) = delete;
  LogindMock& operator=(const LogindMock&) = delete;

  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  // logind announces that the machine is about to sleep, or has woken up.
  bool sleep() { return command("sleep") == "ok"; }
  bool wake() { return command("wake") == "ok"; }
  // The same signal, from a client that is not logind.
  bool spoof_sleep() { return command("spoof-sleep") == "ok"; }
  // The bus daemon goes away; logind with it.
  bool drop_bus() { return command("drop-bus") == "ok"; }

  std::vector<InhibitorLock> inhibitors() {
    std::vector<InhibitorLock> out;
    const auto parsed = nlohmann::json::parse(command("inhibitors"), nullptr, false);
    if (!parsed.is_array()) {
      return out;
    }
    for (const auto& lock : parsed) {
      out.push_back({lock.at(0), lock.at(1), lock.at(2), lock.at(3)});
    }
    return out;
  }
  // logind drops a lock when it sees its descriptor close, a moment later: poll until `done`.
  std::vector<InhibitorLock> inhibitors_once(
      const std::function<bool(const std::vector<InhibitorLock>&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<InhibitorLock> now = inhibitors();
    while (!done(now) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = inhibitors();
    }
    return now;
  }

 private:
  std::string command(const std::string& line) {
    if (!child_.write(line + "\n")) {
      return {};
    }
    return child_.read_line(std::chrono::seconds(30)).value_or("");
  }

  ChildProcess child_;
  std::string address_;
};

}  // namespace testing_support
