#include "src/control/requests.hpp"

#include "src/control/errors.hpp"

namespace quillmere::control {
namespace {

asio::awaitable<void> deliver(runtime::Receiver<Requests::Item> rx,
                              std::shared_ptr<std::atomic<std::size_t>> depth,
                              framework::FunctionRef listener,
                              framework::CleanupRegistration cleanup) {
  while (true) {
    // Requests queued together are delivered in one engine turn; only an empty queue suspends.
    std::optional<Requests::Item> item = rx.try_recv();
    if (!item) {
      item = co_await rx.recv();
    }
    if (!item) {
      break;
    }
    depth->fetch_sub(1);
    // A replaced or stopped listener drops what was still queued for it, and a request whose
    // client has gone is not worth a JavaScript call.
    if (rx.is_closed() || !item->alive->load()) {
      continue;
    }
    listener->call_on_engine({framework::Value::from_json(item->request)});
  }
  cleanup.end();
}

}  // namespace

std::optional<base::ErrorCode> Requests::send(base::Json request, AliveFlag alive) {
  std::lock_guard lock(mutex_);
  if (!installed_) {
    return errors::kJsListenerUnavailable;
  }
  if (installed_->depth->load() >= kCapacity) {
    return errors::kBusy;
  }
  if (!installed_->sender.send(Item{std::move(request), std::move(alive)})) {
    return errors::kJsListenerUnavailable;
  }
  installed_->depth->fetch_add(1);
  return std::nullopt;
}

bool Requests::has_listener() {
  std::lock_guard lock(mutex_);
  return installed_ && !installed_->sender.is_closed();
}

void Requests::reset() {
  std::optional<Channel> taken;
  std::lock_guard lock(mutex_);
  taken.swap(installed_);
}

framework::FunctionRef Requests::on_request(framework::FunctionRef listener,
                                            framework::CallHost& host) {
  auto [tx, rx] = runtime::unbounded<Item>();
  auto depth = std::make_shared<std::atomic<std::size_t>>(0);
  runtime::WeakSender<Item> weak = tx.downgrade();
  std::optional<Channel> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(installed_, Channel{std::move(tx), depth});
  }
  replaced.reset();
  auto stop_routine = [this, weak] { stop(weak); };
  framework::CleanupRegistration cleanup = host.add_cleanup(stop_routine);
  host.spawn_engine_task(deliver(std::move(rx), depth, std::move(listener), cleanup));
  return framework::make_native_function(
      [stop_routine](std::vector<framework::Value>) { stop_routine(); });
}

void Requests::stop(const runtime::WeakSender<Item>& weak) {
  std::optional<runtime::Sender<Item>> strong = weak.upgrade();
  if (!strong) {
    return;
  }
  std::optional<Channel> taken;
  {
    std::lock_guard lock(mutex_);
    if (installed_ && installed_->sender.same_channel(*strong)) {
      taken.swap(installed_);
    }
  }
  // Dropping `strong` and `taken` leaves the channel without a sender; its task then ends.
}

Requests& requests() {
  static auto* channel = new Requests();
  return *channel;
}

}  // namespace quillmere::control
