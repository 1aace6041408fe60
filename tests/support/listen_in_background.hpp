#pragma once
// Starts an httplib server's accept loop on its own thread and returns once it runs: a
// server whose loop has not started yet ignores stop(), and joining its thread would hang.

#include <httplib.h>

#include <thread>

namespace testing_support {

inline std::thread listen_in_background(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) {
    std::this_thread::yield();
  }
  return thread;
}

}  // namespace testing_support
