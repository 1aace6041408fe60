#pragma once
// A main thread of its own for recording tests, so the test thread can block on results.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "platform/base/json.hpp"
#include "platform/dispatch/queue.hpp"
#include "tests/support/run_command.hpp"

namespace testing_support {

class MainThread {
 public:
  MainThread() {
    std::promise<void> bound;
    thread_ = std::thread([&bound] {
      dispatch::bind_main_thread();
      bound.set_value();
      dispatch::run_main_queue();
    });
    bound.get_future().wait();
  }
  ~MainThread() {
    dispatch::stop_main_queue();
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Runs `work` on the main queue and waits for it.
template <class F>
void on_main(F work) {
  std::promise<void> done;
  dispatch::main_queue().async([&] {
    work();
    done.set_value();
  });
  done.get_future().wait_for(std::chrono::seconds(20));
}

// One io_context for the whole process: the thread that wakes us may still be inside its
// post when the call returns, so it is never destroyed.
inline asio::io_context& test_io() {
  static auto* io = new asio::io_context();
  return *io;
}

template <class T>
std::optional<T> await_io(asio::awaitable<T> task,
                          std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context& io = test_io();
  io.restart();
  auto guard = asio::make_work_guard(io);
  std::optional<T> got;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) {
    got = std::move(value);
    guard.reset();
  });
  io.run_for(limit);
  return got;
}

// Waits (polling every few milliseconds, at most 20 s) until `ready` holds.
template <class F>
bool eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ffprobe's view of the video stream: codec, size, decoded frame count and duration.
inline base::Json probe(const std::filesystem::path& file) {
  auto r = run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames:format=duration -of json '" +
      file.string() + "'");
  if (!r.succeeded()) {
    return nullptr;
  }
  return base::Json::parse(r.output, nullptr, false);
}

// Frame `index` decoded by ffmpeg as packed RGB.
inline std::string decoded_frame(const std::filesystem::path& file, int index) {
  auto r = run_command("ffmpeg -v error -i '" + file.string() + "' -vf 'select=eq(n\\," +
                       std::to_string(index) + ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  return r.succeeded() ? r.output : std::string();
}

}  // namespace testing_support
