#include "src/events.hpp"

#include <algorithm>

namespace quillmere {
namespace {

asio::awaitable<void> run_listener(runtime::Receiver<base::Json> rx,
                                   framework::FunctionRef listener,
                                   framework::CleanupRegistration cleanup) {
  while (std::optional<base::Json> value = co_await rx.recv()) {
    // A detached listener drops what was still queued for it.
    if (rx.is_closed()) {
      continue;
    }
    listener->call({framework::Value::from_json(*value)});
  }
  cleanup.end();
}

}  // namespace

framework::FunctionRef Events::listen(Events& events, framework::FunctionRef listener,
                                      framework::CallHost& host) {
  auto [tx, rx] = runtime::unbounded<base::Json>();
  runtime::WeakSender<base::Json> weak = tx.downgrade();
  {
    std::lock_guard lock(events.mutex_);
    events.senders_.push_back(std::move(tx));
  }
  Events* owner = &events;
  auto detach = [owner, weak] { owner->detach(weak); };
  framework::CleanupRegistration cleanup = host.add_cleanup(detach);
  host.spawn_engine_task(run_listener(std::move(rx), std::move(listener), cleanup));
  return framework::make_native_function([detach](std::vector<framework::Value>) { detach(); });
}

bool Events::try_send(Events& events, base::Json value) {
  std::lock_guard lock(events.mutex_);
  std::erase_if(events.senders_, [&](const Sender& sender) { return !sender.send(value); });
  return !events.senders_.empty();
}

void Events::clear(Events& events) {
  std::vector<Sender> dropped;
  {
    std::lock_guard lock(events.mutex_);
    dropped.swap(events.senders_);
  }
  // The channels close as `dropped` goes, outside the innermost lock.
}

std::size_t Events::listener_count() {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

void Events::detach(const runtime::WeakSender<base::Json>& weak) {
  std::optional<Sender> strong = weak.upgrade();
  if (!strong) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    std::erase_if(senders_, [&](const Sender& sender) { return sender.same_channel(*strong); });
  }
  // Dropping the last sender closes the channel; the listener task drains it and ends.
}

}  // namespace quillmere
