#pragma once
// Dispatch queues: the main queue (serial, FIFO, run by the process main thread), labelled
// serial queues with a thread of their own, and a global concurrent queue. Work submitted to a
// queue that is never run, or that is shut down, is destroyed unrun: captured reply channels
// then report that the work was dropped.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace dispatch {

using Work = std::function<void()>;

class Queue {
 public:
  virtual ~Queue() = default;
  // Submits work to run once, in submission order for serial queues. Any thread.
  virtual void async(Work work) = 0;
  // Submits work to run no earlier than `delay` from now. Any thread.
  virtual void after(std::chrono::milliseconds delay, Work work) = 0;
  virtual const std::string& label() const = 0;
};

// The main queue. Its jobs run only while the main thread is inside `run_main_queue` or
// `drain_main_queue`.
Queue& main_queue();

// True on the thread that runs (or last ran) the main queue.
bool is_main_thread();

// Marks the calling thread as the main thread. The process entry calls it first thing.
void bind_main_thread();

// Runs main-queue jobs on the calling (main) thread until `stop_main_queue` is called.
void run_main_queue();

// Makes the current (or, if none is running, the next) `run_main_queue` return after the job
// it is running. Any thread.
void stop_main_queue();

// Runs the main-queue jobs that are due now, on the calling thread; returns how many ran.
// For tests and for hosts that interleave the main queue with their own loop.
std::size_t drain_main_queue();

// Destroys every pending main-queue job unrun (for shutdown and for tests of dropped work).
void discard_main_queue();

// A new serial queue with its own thread, started on first use and ended with the queue.
std::shared_ptr<Queue> make_serial_queue(std::string label);

// The global concurrent queue.
Queue& global_queue();

}  // namespace dispatch
