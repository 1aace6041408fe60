#pragma once
// Runs a piece of work on the main thread (where window, media and accessibility calls must
// run) and lets an asynchronous body await its result without blocking the engine thread.
//
//   base::Result<int> r = co_await main_queue<int>([] { return base::Result<int>(42); });
//
// Jobs run one at a time in submission order. A caller that stops waiting does not cancel its
// job; the result is then dropped. Work that is destroyed unrun yields "unavailable".

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "platform/base/error.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/runtime/oneshot.hpp"

namespace quillmere {

template <class T>
asio::awaitable<base::Result<T>> main_queue(std::function<base::Result<T>()> work) {
  auto [tx, rx] = runtime::oneshot<base::Result<T>>();
  auto reply = std::make_shared<runtime::OneshotSender<base::Result<T>>>(std::move(tx));
  dispatch::main_queue().async(
      [work = std::move(work), reply]() mutable { std::move(*reply).send(work()); });
  std::optional<base::Result<T>> result = co_await rx.recv();
  if (!result) {
    co_return base::fail("unavailable", "main-queue work dropped");
  }
  co_return std::move(*result);
}

}  // namespace quillmere
