#pragma once
// Native inspection and actions on the window that shows the client's native interface.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/mac/appkit/view.hpp"

namespace quillmere::apple_control::ax {

// SipHash-c-d of a 64-bit value (hashed as 8 little-endian bytes) under a 128-bit key.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::uint64_t value);

// "ax-" and 16 lowercase hex digits; depends only on the view's address, keyed per process.
std::string identifier_for(const appkit::View* view);

// One view met by the walk, with what inspection and actions both need.
struct Visit {
  appkit::View* view = nullptr;
  appkit::Rect visible;
  std::string identifier;
  std::string role;
  bool masked = false;
  const std::vector<std::string>* parents = nullptr;
};

// Pre-order walk of the root's tree (siblings in subviews order, web views not entered).
// `visit` returns true to stop. Main thread.
void walk(appkit::View& root, const std::function<bool(const Visit&)>& visit);

// True when the root's hit test at (x, y) (root coordinates) reaches the view. Main thread.
bool hit(appkit::View& root, appkit::View& view, double x, double y);

// Without a request: {"nodes": [...]}; with one: performs that action. Main thread.
[[nodiscard]] base::Result<base::Json> run(const std::optional<base::Json>& request);

// Runs `run` in one main-queue job and awaits it on the engine thread. "internal_error" when
// the job ends without a result.
asio::awaitable<base::Result<base::Json>> dispatch(std::optional<base::Json> request);

}  // namespace quillmere::apple_control::ax
