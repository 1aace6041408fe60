#pragma once
// Builds windows of the view model for tests and removes them again.

#include <memory>
#include <string>

#include "platform/dispatch/queue.hpp"
#include "platform/mac/appkit/window.hpp"

namespace testing_support {

inline std::shared_ptr<appkit::View> view(appkit::Rect frame, const std::string& ax_id = "",
                                          appkit::ViewKind kind = appkit::ViewKind::plain) {
  auto v = std::make_shared<appkit::View>(kind, frame);
  if (!ax_id.empty()) {
    v->set_ax_identifier(ax_id);
  }
  return v;
}

// Adds `child` to `parent` and hands the child back for further set-up.
inline appkit::View& add(appkit::View& parent, std::shared_ptr<appkit::View> child) {
  parent.add_subview(child);
  return *child;
}

// A window whose flipped content view holds the native-root marker view filling it.
struct NativeWindow {
  std::shared_ptr<appkit::Window> window;
  std::shared_ptr<appkit::View> content;
  appkit::View* root = nullptr;  // the marker view

  explicit NativeWindow(double width = 400, double height = 300, bool flipped = true) {
    window = std::make_shared<appkit::Window>(appkit::Rect{100, 100, width, height});
    content = view({0, 0, width, height});
    content->flipped = flipped;
    auto marker = view({0, 0, width, height}, "full-macos-native-root");
    marker->flipped = flipped;
    root = marker.get();
    content->add_subview(marker);
    window->set_content_view(content);
    appkit::application().windows.push_back(window);
  }
};

inline void clear_windows() {
  appkit::application().windows.clear();
}

}  // namespace testing_support

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>

namespace testing_support {

// Runs an awaitable on a private io_context from the main thread, draining the main queue
// meanwhile; gives up (nullopt) after `limit`.
template <class T>
std::optional<T> run_async(asio::awaitable<T> task,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Never destroyed: a thread that woke us may still be inside its post when we return.
  static auto* shared = new asio::io_context();
  asio::io_context& io = *shared;
  std::optional<T> got;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { got = std::move(value); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(2));
    dispatch::drain_main_queue();
  }
  return got;
}

}  // namespace testing_support
