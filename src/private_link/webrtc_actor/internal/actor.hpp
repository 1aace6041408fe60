#pragma once
// The session actor's state and steps. Everything here runs on the actor's I/O thread, one step
// at a time, so no field needs a lock; other threads reach the actor only through the command
// channel and the shared remote state.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc/ice/candidate.hpp"
#include "src/private_link/sdp/mids.hpp"
#include "src/private_link/webrtc_actor/classify.hpp"
#include "src/private_link/webrtc_actor/remote_actor.hpp"
#include "src/private_link/webrtc_actor/session_actor.hpp"
#include "src/private_link/webrtc_io/pending_write.hpp"

namespace quillmere::private_link::webrtc_actor::internal {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t kReceiveBufferBytes = 65536;
// Kernel buffers of each host socket (the kernel caps them at net.core.rmem_max/wmem_max).
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kBusySleep{5};
inline constexpr std::chrono::milliseconds kIdleSleep{50};
inline constexpr std::chrono::milliseconds kTurnTick{250};
// A graceful close normally ends within the stack's own close timeout; this bounds it anyway.
inline constexpr std::chrono::seconds kCloseLimit{5};
// The loop reads the first two host sockets; start-up never opens more.
inline constexpr std::size_t kWatchedSockets = 2;

// What wakes the loop: commands moved here from the channel by a helper task, and the host
// sockets' readiness, both on the actor's thread. The loop sleeps on the doorbell timer alone;
// whoever has news marks it here and cancels the timer. The handlers that do so hold this
// inbox, never the actor, so they may run after the actor has ended.
struct CommandInbox {
  explicit CommandInbox(const asio::any_io_executor& executor) : doorbell(executor) {}

  std::deque<SessionCmd> queue;
  bool channel_closed = false;  // every sender is gone
  bool stop = false;            // the actor has ended: drop the receiver at the next wake-up
  bool pump_done = false;       // the helper has ended and dropped the receiver
  asio::steady_timer doorbell;  // the loop's sleep; cancelled to wake it
  // Per watched host socket: a datagram may be waiting (cleared when a read finds none), and
  // a readiness wait is pending.
  std::array<bool, kWatchedSockets> readable{};
  std::array<bool, kWatchedSockets> watching{};
};

struct HostSocket {
  SocketAddress local;
  asio::ip::udp::socket socket;
  base::Bytes buffer;
  bool segmented_sends = true;  // until the kernel refuses one
};

// Datagrams the stack gave for one host socket and destination, not sent yet: sent together
// when the next one cannot join them.
struct HostRun {
  HostSocket* socket = nullptr;
  SocketAddress destination;
  std::vector<base::Bytes> datagrams;
  std::vector<base::ByteView> views;

  bool takes(const HostSocket& to_socket, const SocketAddress& to, base::ByteView next) const;
  void add(HostSocket& to_socket, const SocketAddress& to, base::Bytes datagram);
  void clear();
};

class SessionActor {
 public:
  SessionActor(ActorInputs inputs, asio::any_io_executor executor,
               runtime::WeakSender<SessionCmd> wake_commands);
  asio::awaitable<void> run();

 private:
  // Start-up.
  asio::awaitable<base::Status> start_up();
  void gather_host_candidates();
  asio::awaitable<void> gather_srflx_candidates();
  asio::awaitable<void> gather_relay_candidate();
  HostSocket* socket_towards(const SocketAddress& server);

  // The loop.
  asio::awaitable<void> loop();
  asio::awaitable<void> drain();
  asio::awaitable<void> transmit(webrtc::ice::Transmit transmit);
  // The host socket a datagram leaves through; null for the relay or no route.
  HostSocket* host_socket_for(const webrtc::ice::Transmit& datagram);
  // Queues a host-socket datagram in `host_run_`, sending the run first when it cannot join.
  asio::awaitable<void> queue_host_datagram(HostSocket& socket, webrtc::ice::Transmit datagram);
  asio::awaitable<void> send_host_run();
  asio::awaitable<bool> feed_relay_inbox();
  asio::awaitable<void> drive_relay_timers();
  asio::awaitable<void> wait();
  // One source that is ready now (a command, a datagram on a host socket), taken in turn so
  // that none starves the others; false when none was.
  asio::awaitable<bool> take_ready();
  asio::awaitable<bool> take_command();
  bool read_socket(std::size_t index);
  void watch_sockets();
  // True when the doorbell rang, false when the sleep ran out.
  asio::awaitable<bool> wait_doorbell();
  // One read from the relay into `relay_inbox_`; false (and `relay_read_failed_`) on failure.
  asio::awaitable<bool> wait_relay();
  asio::awaitable<void> stop_command_pump();
  bool finished() const;
  asio::awaitable<void> end_session();

  // Stack events.
  void handle_event(webrtc::peer::Event event);
  void on_connected();
  void on_ice_state(webrtc::ice::ConnectionState state);
  void on_channel_opened(const webrtc::peer::ChannelOpened& opened);
  void on_channel_message(webrtc::peer::ChannelMessage message);
  void on_channel_closed(const webrtc::peer::ChannelClosed& closed);
  void on_statistics(const webrtc::peer::Statistics& stats);
  void on_media(webrtc::peer::Event& event);
  void on_stack_error(const webrtc::peer::Failed& failed);
  void store_remote_fingerprint();
  void classify_selected();
  // The relay failed: dropped, and the session ends when it was the only path.
  void relay_failed();
  void start_closing(std::string reason);

  // Commands.
  asio::awaitable<void> handle_command(SessionCmd command);
  asio::awaitable<void> create_offer(cmd::CreateOffer command);
  asio::awaitable<void> accept_offer(cmd::AcceptOffer command);
  asio::awaitable<void> accept_answer(cmd::AcceptAnswer command);
  void send_data(cmd::SendData command);
  void stats(cmd::Stats command);
  void remote(cmd::Remote command);
  void close(std::optional<std::string> reason);
  // Remote candidate types from a validated remote description, then the SDP the stack gets.
  std::string learn_remote_candidates(const std::string& sdp);
  asio::awaitable<void> request_relay_permissions();

  // Session events.
  NativeSessionEvent event_with_path(std::string name, std::string transport) const;
  void emit(NativeSessionEvent event) const;
  void emit_offline(std::string name, std::string code) const;

  asio::any_io_executor executor_;
  std::unique_ptr<webrtc::peer::PeerConnection> rtc_;
  SessionCreateOptions options_;
  std::string local_fingerprint_;
  std::optional<runtime::Receiver<SessionCmd>> commands_;
  runtime::WeakSender<SessionCmd> wake_commands_;
  EventSink events_;
  std::shared_ptr<remote_desktop::RemoteState> remote_state_;
  std::optional<runtime::OneshotSender<base::Status>> start_reply_;
  ice_turn::TurnTlsTrust turn_trust_;
  RemoteActor remote_actor_;
  std::shared_ptr<CommandInbox> inbox_;

  bool remote_desktop_ = false;
  bool relay_only_ = false;
  std::string close_reason_ = "closed";
  std::vector<HostSocket> sockets_;
  HostRun host_run_;
  CandidateTypes local_types_;
  CandidateTypes remote_types_;
  std::optional<ice_turn::TurnRelay> relay_;
  std::vector<webrtc::ice::Candidate> candidates_;
  std::optional<std::string> last_turn_error_;
  std::string transport_state_ = "offline";
  std::optional<std::string> remote_fingerprint_;
  std::optional<std::string> local_type_;
  std::optional<std::string> remote_type_;
  std::optional<AddressPair> last_dtls_pair_;
  std::optional<std::string> pending_offer_;
  std::vector<MidPair> mid_pairs_;
  std::optional<webrtc::peer::ChannelId> business_channel_;
  bool business_open_ = false;
  bool closing_ = false;
  std::optional<Instant> close_deadline_;
  // The stack is treated as closed: the session ends without sending anything more.
  bool stack_closed_ = false;
  bool channel_close_handled_ = false;
  std::size_t next_source_ = 0;  // where take_ready starts looking next
  webrtc_io::WriteQueue writes_;
  Instant last_turn_tick_{};
  base::Bytes relay_buffer_;
  std::deque<std::pair<SocketAddress, base::Bytes>> relay_inbox_;
  bool relay_read_failed_ = false;
  std::optional<Instant> next_timeout_;
};

// Asio endpoints and the stack's addresses.
asio::ip::udp::endpoint to_endpoint(const SocketAddress& address);
std::optional<SocketAddress> from_endpoint(const asio::ip::udp::endpoint& endpoint);

}  // namespace quillmere::private_link::webrtc_actor::internal
