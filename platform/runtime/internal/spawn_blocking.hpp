#pragma once

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "platform/runtime/oneshot.hpp"

namespace runtime {
namespace internal {
asio::thread_pool& blocking_pool();
}  // namespace internal

template <class F>
auto spawn_blocking(F work) -> asio::awaitable<decltype(work())> {
  using T = decltype(work());
  auto [tx, rx] = oneshot<T>();
  asio::post(internal::blocking_pool(), [work = std::move(work), tx = std::move(tx)]() mutable {
    std::move(tx).send(work());
  });
  std::optional<T> result = co_await rx.recv();
  co_return std::move(*result);
}

}  // namespace runtime
