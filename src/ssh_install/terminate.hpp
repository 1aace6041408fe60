#pragma once
// Ending an SSH child: optionally the interrupt byte first, then SIGTERM to its process group,
// then SIGKILL. The clock and the child are interfaces so the sequence can run on a fake clock.

#include <chrono>

namespace quillmere::ssh_install {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The process-wide steady clock. Never destroyed.
Clock& steady_clock();

// What termination needs of a child. Calls come from the run's own thread only.
class ChildControl {
 public:
  virtual ~ChildControl() = default;
  // Asks without blocking whether the child has ended (and reaps it). A failed question
  // counts as ended, so termination cannot spin on a child it cannot see.
  virtual bool has_exited() = 0;
  virtual bool stdin_open() const = 0;
  // Writes the byte 0x03 to the child's standard input, ignoring errors.
  virtual void write_interrupt() = 0;
  virtual void close_stdin() = 0;
  virtual void signal_group(int signal) = 0;
  // Waits for the child without a limit.
  virtual void wait() = 0;
};

inline constexpr std::chrono::milliseconds kInterruptGrace{600};
inline constexpr std::chrono::milliseconds kTermGraceGraceful{800};
inline constexpr std::chrono::milliseconds kTermGraceForced{500};
inline constexpr std::chrono::milliseconds kExitPollInterval{15};

// True when the child ends within `limit`: asks, then sleeps 15 ms, until the limit passed.
bool exited_within(ChildControl& child, Clock& clock, std::chrono::milliseconds limit);

// Graceful: interrupt byte, up to 600 ms; then (both) close stdin, SIGTERM to the group, up to
// 800 ms (graceful) or 500 ms; then SIGKILL and an unlimited wait. Returns once the child ended.
void terminate(ChildControl& child, Clock& clock, bool graceful);

}  // namespace quillmere::ssh_install
