#include "src/ssh_install/terminate.hpp"

#include <csignal>
#include <thread>

namespace quillmere::ssh_install {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& steady_clock() {
  static Clock& clock = *new SteadyClock();
  return clock;
}

bool exited_within(ChildControl& child, Clock& clock, std::chrono::milliseconds limit) {
  const Clock::time_point end = clock.now() + limit;
  do {
    if (child.has_exited()) {
      return true;
    }
    clock.sleep_for(kExitPollInterval);
  } while (clock.now() < end);
  return child.has_exited();
}

void terminate(ChildControl& child, Clock& clock, bool graceful) {
  if (graceful) {
    if (child.stdin_open()) {
      child.write_interrupt();
    }
    if (exited_within(child, clock, kInterruptGrace)) {
      return;
    }
  }
  child.close_stdin();
  child.signal_group(SIGTERM);
  if (exited_within(child, clock, graceful ? kTermGraceGraceful : kTermGraceForced)) {
    return;
  }
  child.signal_group(SIGKILL);
  child.wait();
}

}  // namespace quillmere::ssh_install
