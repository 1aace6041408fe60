#include "src/control/server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "src/control/errors.hpp"
#include "src/control/internal/shared.hpp"
#include "src/control/time.hpp"

namespace quillmere::control::server {

void AckSender::signal() {
  if (!state_) {
    return;
  }
  auto state = std::move(state_);
  std::function<void()> wake;
  {
    std::lock_guard lock(state->mutex);
    state->done = true;
    wake = std::move(state->on_done);
  }
  state->cv.notify_all();
  if (wake) {
    wake();
  }
}

bool AckReceiver::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

asio::awaitable<bool> AckReceiver::wait_async(std::chrono::milliseconds limit) {
  {
    // Most frames are written before respond returns: no timer for those.
    std::lock_guard lock(state_->mutex);
    if (state_->done) {
      co_return true;
    }
  }
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) {
      co_return true;
    }
    // The timer is only touched on its own executor; the signal ends the wait early there.
    state_->on_done = [executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); };
  }
  std::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(state_->mutex);
  state_->on_done = nullptr;
  co_return state_->done;
}

std::atomic<std::uint64_t>& next_request_id() {
  static auto* next = new std::atomic<std::uint64_t>(1);
  return *next;
}

namespace {

using internal::Shared;

struct Server {
  Server(Instance i, Fd wake, std::shared_ptr<Shared> s)
      : instance(std::move(i)), wake_writer(std::move(wake)), shared(std::move(s)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Instance instance;
  Fd wake_writer;
  std::shared_ptr<Shared> shared;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> crashed = std::make_shared<std::atomic<bool>>(false);

  ~Server() { (void)shutdown(); }

  // Stops the accept thread and its connections, then removes the instance and socket files.
  // A second run does nothing.
  IoStatus shutdown() {
    if (!thread.joinable()) {
      return {};
    }
    shared->stop.store(true);
    std::map<std::uint64_t, std::shared_ptr<internal::ReplySlot>> dropped;
    {
      std::lock_guard lock(shared->pending_mutex);
      dropped.swap(shared->pending);
    }
    for (auto& [id, slot] : dropped) {
      slot->outbox->close(*slot);
    }
    ::shutdown(wake_writer.get(), SHUT_RDWR);
    thread.join();
    if (crashed->load()) {
      return rule_error();
    }
    IoStatus first = remove_owned(instance.meta_path, false);
    IoStatus second = remove_owned(instance.sock_path, true);
    return first ? second : first;
  }
};

struct Slot {
  std::mutex mutex;  // taken before any lock of the running server's shared state
  std::unique_ptr<Server> server;
};

Slot& SERVER() {
  static auto* slot = new Slot();
  return *slot;
}

base::Error internal_error(std::string detail) {
  return {errors::kInternalError, std::move(detail)};
}

tl::expected<Fd, base::Error> bind_listener(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return tl::unexpected(internal_error(std::strerror(errno)));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return tl::unexpected(internal_error("socket path too long"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The state directory is ours with mode 0700, so nobody can swap the name between bind and
  // chmod.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 128) != 0) {
    return tl::unexpected(internal_error(std::strerror(errno)));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return tl::unexpected(internal_error(std::strerror(errno)));
  }
  return fd;
}

base::Result<std::unique_ptr<Server>> build(ControlOptions options) {
  auto roots = Roots::system();
  if (!roots) {
    return base::fail(errors::kInternalError, "no home directory");
  }
  auto instance = Instance::create(*roots, std::move(options));
  if (!instance) {
    return base::fail(internal_error("instance: " + error_kind_name(instance.error())));
  }
  auto listener = bind_listener(instance->sock_path);
  if (!listener) {
    return tl::unexpected(listener.error());
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::fail(internal_error(std::strerror(errno)));
  }
  Fd wake_reader(pair[0]);
  auto shared = std::make_shared<Shared>();
  shared->wake_fd = wake_reader.get();
  shared->requests = &requests();
  shared->token = instance->token;
  shared->fast = std::make_shared<const base::Json>(
      base::Json{{"lastHeartbeatAt", nullptr}, {"status", base::Json::object()}});
  auto server = std::make_unique<Server>(std::move(*instance), Fd(pair[1]), shared);
  try {
    server->thread = std::thread([listener = std::move(*listener), wake = std::move(wake_reader),
                                  shared, crashed = server->crashed]() mutable {
      ::pthread_setname_np(::pthread_self(), "ui-control");
      try {
        internal::accept_loop(std::move(listener), std::move(wake), std::move(shared));
      } catch (...) {
        crashed->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return base::fail(internal_error(e.what()));
  }
  if (auto published = server->instance.publish(server->instance.token); !published) {
    return base::fail(internal_error("publish: " + error_kind_name(published.error())));
  }
  return server;
}

}  // namespace

base::Result<ControlInstance> start(ControlOptions options) {
  Slot& slot = SERVER();
  std::lock_guard lock(slot.mutex);
  if (slot.server) {
    ControlInstance running = slot.server->instance.description();
    std::lock_guard token_lock(slot.server->shared->token_mutex);
    running.token = slot.server->shared->token;
    return running;
  }
  auto server = build(std::move(options));
  if (!server) {
    return tl::unexpected(server.error());
  }
  slot.server = std::move(*server);
  return slot.server->instance.description();
}

base::Status stop() {
  std::unique_ptr<Server> server;
  Slot& slot = SERVER();
  std::lock_guard lock(slot.mutex);
  server.swap(slot.server);
  if (!server) {
    return {};
  }
  IoStatus down = server->shutdown();
  server.reset();
  if (!down) {
    return base::fail(errors::kInternalError, error_kind_name(down.error()));
  }
  return {};
}

base::Result<std::string> rotate() {
  Slot& slot = SERVER();
  std::lock_guard lock(slot.mutex);
  if (!slot.server) {
    return base::fail(errors::kControlDisabled);
  }
  std::string fresh = token();
  Server& server = *slot.server;
  std::lock_guard token_lock(server.shared->token_mutex);
  if (auto published = server.instance.publish(fresh); !published) {
    return base::fail(errors::kInternalError, error_kind_name(published.error()));
  }
  server.shared->token = fresh;
  server.instance.token = fresh;
  return fresh;
}

base::Status update(base::Json status) {
  Slot& slot = SERVER();
  std::lock_guard lock(slot.mutex);
  if (!slot.server) {
    return base::fail(errors::kControlDisabled);
  }
  auto snapshot = std::make_shared<const base::Json>(
      base::Json{{"lastHeartbeatAt", timestamp()}, {"status", std::move(status)}});
  std::lock_guard fast_lock(slot.server->shared->fast_mutex);
  slot.server->shared->fast = std::move(snapshot);
  return {};
}

std::pair<bool, std::optional<AckReceiver>> respond(std::uint64_t req_id, base::Json payload) {
  std::shared_ptr<internal::ReplySlot> reply_slot;
  {
    Slot& slot = SERVER();
    std::lock_guard lock(slot.mutex);
    if (!slot.server) {
      return {false, std::nullopt};
    }
    // Taken out at once: the request is settled by this reply (or was already), so a second
    // respond finds nothing and the pending count frees before the frame goes out.
    std::lock_guard pending_lock(slot.server->shared->pending_mutex);
    auto node = slot.server->shared->pending.extract(req_id);
    if (node.empty()) {
      return {false, std::nullopt};
    }
    reply_slot = std::move(node.mapped());
  }
  // Sent outside the server's locks; the socket stays open until the outbox is finished.
  std::optional<AckReceiver> ack;
  if (!reply_slot->outbox->give(*reply_slot, std::move(payload), ack)) {
    return {false, std::nullopt};
  }
  return {true, std::move(ack)};
}

std::size_t pending_requests() {
  Slot& slot = SERVER();
  std::lock_guard lock(slot.mutex);
  if (!slot.server) {
    return 0;
  }
  std::lock_guard pending_lock(slot.server->shared->pending_mutex);
  return slot.server->shared->pending.size();
}

}  // namespace quillmere::control::server
