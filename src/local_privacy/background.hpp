#pragma once
// `background`: runs one blocking operation on a fresh detached thread and hands its result to
// the awaiting asynchronous call. The operation always runs to completion; when the call has
// gone, its result is dropped. Await on the engine thread.
//
//   auto work = [dir] { return storage(dir, req); };
//   base::Result<std::string> text = co_await background<std::string>(std::move(work));

#include <asio/awaitable.hpp>
#include <functional>
#include <system_error>
#include <thread>

#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "src/local_privacy/errors.hpp"

namespace quillmere::local_privacy {

// Fails "helper_unavailable" when the operation ends without a result or its thread cannot
// be started; otherwise the operation's own result.
template <class T>
asio::awaitable<base::Result<T>> background(std::function<base::Result<T>()> operation) {
  auto [tx, rx] = runtime::oneshot<base::Result<T>>();
  bool started = true;
  try {
    std::thread([op = std::move(operation), tx = std::move(tx)]() mutable {
      // A failed send means the caller has gone; the result is dropped.
      (void)std::move(tx).send(op());
    }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) {
    co_return base::fail(errors::kHelperUnavailable, "cannot start a worker thread");
  }
  std::optional<base::Result<T>> result = co_await rx.recv();
  if (!result) {
    co_return base::fail(errors::kHelperUnavailable, "worker ended without a result");
  }
  co_return std::move(*result);
}

}  // namespace quillmere::local_privacy
