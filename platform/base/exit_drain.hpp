#pragma once
// Work that runs on threads of its own (session tasks, capture threads) must be over before the
// process destroys its static objects, or it uses destroyed library state. Such work holds a
// `LiveWork` while it runs; modules register how to end theirs; the application ends it all and
// waits, bounded, before it returns from main.
//
//   base::add_exit_action([] { close_every_session(); });
//   std::thread([live = std::make_shared<base::LiveWork>()] { ... });
//   ...
//   base::drain_before_exit(base::kExitDrainBudget);   // at the end of main

#include <chrono>
#include <functional>

namespace base {

inline constexpr std::chrono::seconds kExitDrainBudget{2};

// Counts as live from construction to destruction. Any thread.
class LiveWork {
 public:
  LiveWork();
  ~LiveWork();
  LiveWork(const LiveWork&) = delete;
  LiveWork& operator=(const LiveWork&) = delete;
};

// Registers an action that ends live work; actions run once, in registration order. Any thread.
void add_exit_action(std::function<void()> action);

// Runs the exit actions not yet run, then waits up to `budget` for all live work to end; true
// when none is left.
bool drain_before_exit(std::chrono::steady_clock::duration budget);

}  // namespace base
