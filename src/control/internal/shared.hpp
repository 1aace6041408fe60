#pragma once
// State shared by the server record, its accept thread and its connection threads.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/json.hpp"
#include "src/control/files.hpp"
#include "src/control/internal/outbox.hpp"
#include "src/control/requests.hpp"
#include "src/control/server.hpp"

namespace quillmere::control::server::internal {

struct Shared {
  Requests* requests = nullptr;

  std::mutex token_mutex;
  std::string token;  // guarded by token_mutex

  std::mutex fast_mutex;
  std::shared_ptr<const base::Json> fast;  // guarded by fast_mutex; replaced whole

  std::mutex pending_mutex;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;  // guarded by pending_mutex

  // Written once (sequentially consistent) by shutdown, read with acquire everywhere.
  std::atomic<bool> stop{false};

  // The accept thread's end of the wake pair: readable for good once shutdown has shut the
  // other end, and open until every connection thread has been joined, so a writer waiting on
  // a peer can poll it to learn of the stop.
  int wake_fd = -1;
};

// Body of the "ui-control" thread. Owns `listener` and `wake_reader` and closes them; returns
// only after every connection thread has been joined.
void accept_loop(Fd listener, Fd wake_reader, std::shared_ptr<Shared> shared);

}  // namespace quillmere::control::server::internal
