#pragma once
// Runs a piece of work on the main thread (where window, media and accessibility calls must
// run) and lets an asynchronous body await its result without blocking the engine thread.
//
//   base::Result<int> r = co_await main_queue<int>([] { return base::Result<int>(42); });
//
// Jobs run one at a time in submission order. A caller that stops waiting does not cancel its
// job; the result is then dropped. Work that is destroyed unrun yields "unavailable".

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/runtime/oneshot.hpp"

namespace quillmere {
namespace internal {

template <class T>
asio::awaitable<base::Result<T>> await_main_reply(runtime::OneshotReceiver<base::Result<T>> rx) {
  std::optional<base::Result<T>> result = co_await rx.recv();
  if (!result) {
    co_return base::fail(base::errors::kUnavailable, "main-queue work dropped");
  }
  co_return std::move(*result);
}

}  // namespace internal

// Submits at once (not when first awaited), so jobs keep the order of the calls. A plain
// function rather than a coroutine: the work is moved into the job before any suspension.
template <class T, class Work>
asio::awaitable<base::Result<T>> main_queue(Work work) {
  auto [tx, rx] = runtime::oneshot<base::Result<T>>();
  auto reply = std::make_shared<runtime::OneshotSender<base::Result<T>>>(std::move(tx));
  auto job = std::make_shared<Work>(std::move(work));
  dispatch::main_queue().async([job, reply] { std::move(*reply).send((*job)()); });
  return internal::await_main_reply<T>(std::move(rx));
}

}  // namespace quillmere
