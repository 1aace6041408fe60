// The session actor's event loop: drains the stack, routes its datagrams to a host socket or
// the relay, feeds the write queue, drives relay timers, and waits for the first of the sleep,
// a command, a host socket or the relay. A source that is already ready is taken without
// suspending, and host sockets are watched by readiness waits that stay armed across passes,
// so a busy session costs no wake-up per datagram. Datagrams to and from host sockets move in
// runs (see udp_batch.hpp), so a busy session costs no system call per datagram either.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/private_link/webrtc_actor/internal/actor.hpp"
#include "src/private_link/webrtc_actor/udp_batch.hpp"
#include "src/private_link/webrtc_io/stack_io.hpp"

namespace quillmere::private_link::webrtc_actor::internal {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

SessionActor::SessionActor(ActorInputs inputs, asio::any_io_executor executor,
                           runtime::WeakSender<SessionCmd> wake_commands)
    : executor_(std::move(executor)),
      rtc_(std::move(inputs.rtc)),
      options_(std::move(inputs.options)),
      local_fingerprint_(std::move(inputs.local_fingerprint)),
      commands_(std::move(inputs.commands)),
      wake_commands_(std::move(wake_commands)),
      events_(std::move(inputs.events)),
      remote_state_(std::move(inputs.remote_state)),
      start_reply_(std::move(inputs.start_reply)),
      turn_trust_(std::move(inputs.turn_trust)),
      remote_actor_(remote_state_),
      inbox_(std::make_shared<CommandInbox>(executor_)),
      remote_desktop_(options_.project == kRemoteDesktopProject),
      relay_only_(options_.ice_transport_policy == IceTransportPolicy::relay) {}

namespace {

// Moves commands from the channel into the inbox and rings the loop's doorbell. Ends when the
// channel closes or, at the first wake-up after the actor ended, dropping the receiver so that
// later posts fail.
asio::awaitable<void> pump_commands(runtime::Receiver<SessionCmd> commands,
                                    std::shared_ptr<CommandInbox> inbox) {
  struct Done {
    CommandInbox& inbox;
    ~Done() {
      inbox.pump_done = true;
      inbox.doorbell.cancel();
    }
  } done{*inbox};
  while (true) {
    auto receiving = commands.recv();
    std::optional<SessionCmd> command = co_await std::move(receiving);
    if (inbox->stop) {
      co_return;
    }
    if (!command) {
      inbox->channel_closed = true;
      inbox->doorbell.cancel();
      co_return;
    }
    inbox->queue.push_back(std::move(*command));
    inbox->doorbell.cancel();
  }
}

}  // namespace

asio::awaitable<void> SessionActor::run() {
  auto starting = start_up();
  base::Status started = co_await std::move(starting);
  if (!started) {
    (void)std::move(*start_reply_).send(std::move(started));
    co_return;  // everything is dropped with the actor; no event, no remote close
  }
  (void)std::move(*start_reply_).send(base::Status{});
  start_reply_.reset();
  for (auto& socket : sockets_) {
    socket.buffer.assign(kReceiveBufferBytes, 0);
    asio::error_code ignored;
    socket.socket.non_blocking(true, ignored);  // the loop reads until a socket is empty
    (void)enable_receive_runs(socket.socket.native_handle());
  }
  relay_buffer_.assign(kReceiveBufferBytes, 0);
  last_turn_tick_ = Clock::now();
  asio::co_spawn(executor_, pump_commands(std::move(*commands_), inbox_), asio::detached);
  commands_.reset();
  auto looping = loop();
  co_await std::move(looping);
  auto ending = end_session();
  co_await std::move(ending);
}

bool SessionActor::finished() const {
  if (stack_closed_ || rtc_->is_closed()) {
    return true;
  }
  return closing_ && close_deadline_ && Clock::now() >= *close_deadline_;
}

asio::awaitable<void> SessionActor::loop() {
  while (true) {
    // The stack's output is drained even when it has closed: its last events (a failure, the
    // channels going away) and records come out only here.
    auto draining = drain();
    co_await std::move(draining);
    if (finished()) {
      break;
    }
    auto feeding = feed_relay_inbox();
    if (co_await std::move(feeding)) {
      continue;
    }
    webrtc_io::PeerChannelWriter writer(*rtc_);
    auto step = webrtc_io::run_write_step(writes_, writer, business_channel_, business_open_,
                                          *remote_state_, Clock::now());
    if (step.close_reason) {
      start_closing(std::move(*step.close_reason));
    }
    if (step.progress == webrtc_io::WriteProgress::done) {
      continue;
    }
    if (remote_desktop_ &&
        (remote_actor_.flush_keyframe_request(*rtc_) || remote_actor_.flush_pointer(*rtc_))) {
      continue;
    }
    auto driving = drive_relay_timers();
    co_await std::move(driving);
    auto waiting = wait();
    co_await std::move(waiting);
  }
  // A stack that closed by itself still has its last records to send (the SCTP
  // SHUTDOWN COMPLETE, the DTLS close_notify); one treated as closed sends nothing more.
  while (!stack_closed_) {
    auto datagram = rtc_->poll_transmit();
    if (!datagram) {
      break;
    }
    auto sending = transmit(std::move(*datagram));
    co_await std::move(sending);
  }
}

asio::awaitable<void> SessionActor::drain() {
  while (!stack_closed_) {
    if (auto datagram = rtc_->poll_transmit()) {
      if (HostSocket* socket = host_socket_for(*datagram)) {
        auto queueing = queue_host_datagram(*socket, std::move(*datagram));
        co_await std::move(queueing);
        continue;
      }
      auto sending = transmit(std::move(*datagram));
      co_await std::move(sending);
      continue;
    }
    // What the stack sent goes out before its events are acted on.
    if (!host_run_.views.empty()) {
      auto sending = send_host_run();
      co_await std::move(sending);
    }
    if (auto event = rtc_->poll_event()) {
      handle_event(std::move(*event));
      continue;
    }
    break;
  }
  next_timeout_ = rtc_->poll_timeout();
}

HostSocket* SessionActor::host_socket_for(const webrtc::ice::Transmit& datagram) {
  if (relay_only_ || (relay_ && datagram.source == relay_->relayed_addr())) {
    return nullptr;
  }
  for (auto& socket : sockets_) {
    if (socket.local == datagram.source) {
      return &socket;
    }
  }
  return nullptr;
}

asio::awaitable<void> SessionActor::queue_host_datagram(HostSocket& socket,
                                                        webrtc::ice::Transmit datagram) {
  if (webrtc_io::is_dtls_packet(datagram.bytes)) {
    last_dtls_pair_ = AddressPair{datagram.source, datagram.destination};
    local_type_ = type_of(local_types_, datagram.source, "host");
    remote_type_ = type_of(remote_types_, datagram.destination, "prflx");
  }
  if (!host_run_.takes(socket, datagram.destination, datagram.bytes)) {
    auto sending = send_host_run();
    co_await std::move(sending);
  }
  host_run_.add(socket, datagram.destination, std::move(datagram.bytes));
}

asio::awaitable<void> SessionActor::send_host_run() {
  HostRun& run = host_run_;
  if (run.socket == nullptr) {
    co_return;
  }
  const auto to = to_endpoint(run.destination);
  std::span<const base::ByteView> left(run.views);
  while (!left.empty()) {
    const SendOutcome outcome =
        send_run(run.socket->socket.native_handle(), to, left, run.socket->segmented_sends);
    left = left.subspan(outcome.sent);
    if (outcome.would_block) {
      // A UDP send rarely has to wait; only then is the reactor asked.
      auto waiting = run.socket->socket.async_wait(asio::socket_base::wait_write, kTuple);
      auto [error] = co_await std::move(waiting);
      if (error) {
        break;
      }
    }
  }
  run.clear();
}

asio::awaitable<void> SessionActor::transmit(webrtc::ice::Transmit datagram) {
  if (HostSocket* socket = host_socket_for(datagram)) {
    auto queueing = queue_host_datagram(*socket, std::move(datagram));
    co_await std::move(queueing);
    auto sending = send_host_run();
    co_await std::move(sending);
    co_return;
  }
  if (!relay_ || datagram.source != relay_->relayed_addr()) {
    co_return;  // relay-only without its relay, or a source no socket has
  }
  const bool dtls = webrtc_io::is_dtls_packet(datagram.bytes);
  const SocketAddress destination = datagram.destination;
  auto sending = relay_->send_to_peer(destination, std::move(datagram.bytes));
  base::Status sent = co_await std::move(sending);
  if (!sent) {
    relay_failed();
  } else if (dtls) {
    local_type_ = "relay";
    remote_type_ = type_of(remote_types_, destination, "prflx");
  }
}

bool HostRun::takes(const HostSocket& to_socket, const SocketAddress& to,
                    base::ByteView next) const {
  return socket == nullptr || (socket == &to_socket && destination == to && fits_run(views, next));
}

void HostRun::add(HostSocket& to_socket, const SocketAddress& to, base::Bytes datagram) {
  socket = &to_socket;
  destination = to;
  // The views stay valid when the list grows: a moved byte vector keeps its buffer.
  datagrams.push_back(std::move(datagram));
  views.emplace_back(datagrams.back());
}

void HostRun::clear() {
  socket = nullptr;
  datagrams.clear();
  views.clear();
}

asio::awaitable<bool> SessionActor::feed_relay_inbox() {
  if (!relay_ || relay_inbox_.empty()) {
    co_return false;
  }
  auto [peer, bytes] = std::move(relay_inbox_.front());
  relay_inbox_.pop_front();
  webrtc_io::receive_datagram(*rtc_, peer, relay_->relayed_addr(), bytes, Clock::now());
  co_return true;
}

asio::awaitable<void> SessionActor::drive_relay_timers() {
  Instant now = Clock::now();
  if (now - last_turn_tick_ < kTurnTick) {
    co_return;
  }
  if (relay_) {
    auto driving = relay_->drive_timers();
    base::Status driven = co_await std::move(driving);
    if (!driven) {
      relay_failed();
    }
  }
  last_turn_tick_ = Clock::now();
}

asio::awaitable<bool> SessionActor::wait_doorbell() {
  auto waiting = inbox_->doorbell.async_wait(kTuple);
  auto [error] = co_await std::move(waiting);
  co_return error == asio::error::operation_aborted;
}

// The packets go into the inbox here, not through the result: when the doorbell wins the race
// in the same turn as a completed read, the loser's result is dropped, and with it the datagrams
// the relay had already taken off the connection.
asio::awaitable<bool> SessionActor::wait_relay() {
  auto receiving = relay_->recv_packets(relay_buffer_);
  base::Result<ice_turn::TurnRelay::Packets> packets = co_await std::move(receiving);
  if (!packets) {
    relay_read_failed_ = true;
    co_return false;
  }
  for (auto& packet : *packets) {
    relay_inbox_.push_back(std::move(packet));
  }
  co_return true;
}

void SessionActor::watch_sockets() {
  if (relay_only_) {
    return;
  }
  const std::size_t watched = std::min(sockets_.size(), kWatchedSockets);
  for (std::size_t i = 0; i < watched; ++i) {
    if (inbox_->watching[i] || inbox_->readable[i]) {
      continue;
    }
    inbox_->watching[i] = true;
    sockets_[i].socket.async_wait(asio::socket_base::wait_read,
                                  [inbox = inbox_, i](const asio::error_code& error) {
                                    inbox->watching[i] = false;
                                    if (!error) {
                                      inbox->readable[i] = true;
                                      inbox->doorbell.cancel();
                                    }
                                  });
  }
}

bool SessionActor::read_socket(std::size_t index) {
  if (relay_only_ || index >= sockets_.size() || !inbox_->readable[index]) {
    return false;
  }
  HostSocket& socket = sockets_[index];
  const ReadOutcome outcome =
      read_run(socket.socket.native_handle(), socket.buffer,
               [&](const asio::ip::udp::endpoint& from, base::ByteView bytes) {
                 if (auto source = from_endpoint(from)) {
                   webrtc_io::receive_datagram(*rtc_, *source, socket.local, bytes, Clock::now());
                 }
               });
  if (outcome == ReadOutcome::empty) {
    inbox_->readable[index] = false;  // drained: the next wait watches it again
    return false;
  }
  return true;  // a receive error (an ICMP report, say) is ignored
}

asio::awaitable<bool> SessionActor::take_command() {
  if (!inbox_->queue.empty()) {
    SessionCmd command = std::move(inbox_->queue.front());
    inbox_->queue.pop_front();
    auto handling = handle_command(std::move(command));
    co_await std::move(handling);
    co_return true;
  }
  if (inbox_->channel_closed && !channel_close_handled_) {
    channel_close_handled_ = true;
    close(std::nullopt);
    co_return true;
  }
  co_return false;
}

asio::awaitable<bool> SessionActor::take_ready() {
  constexpr std::size_t kSources = 1 + kWatchedSockets;  // the commands, then each socket
  for (std::size_t k = 0; k < kSources; ++k) {
    const std::size_t source = (next_source_ + k) % kSources;
    bool taken = false;
    if (source == 0) {
      auto taking = take_command();
      taken = co_await std::move(taking);
    } else {
      taken = read_socket(source - 1);
    }
    if (taken) {
      next_source_ = (source + 1) % kSources;
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<void> SessionActor::wait() {
  if (next_timeout_ && *next_timeout_ <= Clock::now()) {
    rtc_->handle_timeout(Clock::now());  // due work first, however busy the sources are
  }
  // Whatever is ready is handled without sleeping: a busy session never suspends here.
  auto taking = take_ready();
  if (co_await std::move(taking)) {
    co_return;
  }
  Instant now = Clock::now();
  bool busy = !writes_.empty() || remote_actor_.pointer_dirty;
  Instant wake = now + (busy ? kBusySleep : kIdleSleep);
  if (next_timeout_ && *next_timeout_ < wake) {
    wake = std::max(*next_timeout_, now);
  }
  inbox_->doorbell.expires_at(wake);
  watch_sockets();
  bool rang = false;
  if (relay_ && relay_inbox_.empty()) {
    using namespace asio::experimental::awaitable_operators;
    auto any = wait_doorbell() || wait_relay();
    auto woken = co_await std::move(any);
    if (relay_read_failed_) {
      relay_read_failed_ = false;
      relay_failed();
      co_return;
    }
    if (woken.index() == 1 || !relay_inbox_.empty()) {
      co_return;
    }
    rang = std::get<0>(woken);
  } else {
    auto waiting = wait_doorbell();
    rang = co_await std::move(waiting);
  }
  if (!rang) {
    rtc_->handle_timeout(Clock::now());
    co_return;
  }
  auto taking_woken = take_ready();
  (void)co_await std::move(taking_woken);
}

asio::awaitable<void> SessionActor::stop_command_pump() {
  // The helper drops the receiver at its next wake-up, which this harmless command brings
  // about when some sender is still alive (otherwise the last sender's end already did).
  inbox_->stop = true;
  if (auto sender = wake_commands_.upgrade()) {
    (void)sender->send(SessionCmd(cmd::Close{"closed"}));
  }
  const Instant limit = Clock::now() + std::chrono::seconds(2);
  while (!inbox_->pump_done && Clock::now() < limit) {
    inbox_->doorbell.expires_after(std::chrono::milliseconds(100));
    auto waiting = inbox_->doorbell.async_wait(kTuple);
    (void)co_await std::move(waiting);
  }
  inbox_->queue.clear();  // unanswered replies read as "session_closed"
}

asio::awaitable<void> SessionActor::end_session() {
  remote_actor_.close(close_reason_);
  webrtc_io::fail_pending_writes(writes_, "closed");
  // Posts fail from here on, so nothing sent after the "closed" event is taken.
  auto stopping = stop_command_pump();
  co_await std::move(stopping);
  emit_offline("closed", close_reason_);
  for (auto& socket : sockets_) {
    asio::error_code ignored;
    socket.socket.close(ignored);
  }
  host_run_.clear();
  sockets_.clear();
  relay_.reset();
  relay_inbox_.clear();
  pending_offer_.reset();
  events_ = nullptr;
  rtc_.reset();
  co_return;
}

}  // namespace quillmere::private_link::webrtc_actor::internal
