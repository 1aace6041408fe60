#include "platform/webrtc/sctp/association.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/webrtc/sctp/dcep.hpp"
#include "platform/webrtc/sctp/errors.hpp"
#include "platform/webrtc/sctp/internal/runtime.hpp"

namespace webrtc::sctp {
namespace {

// RFC 8831 §8 payload protocol identifiers.
constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinaryPartial = 52;  // deprecated; accepted on receipt only
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringPartial = 54;  // deprecated; accepted on receipt only
constexpr std::uint32_t kPpidStringEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;

constexpr std::size_t kMaxEarlyPackets = 32;
// Packets nobody collects (an association whose owner stopped polling while shared timers
// still run) must not pile up without bound; SCTP recovers from the loss.
constexpr std::size_t kMaxOutbox = 4096;
constexpr std::size_t kMaxNotification = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint16_t kCommonHeaderSize = 12;  // RFC 9260 §3.1
constexpr std::size_t kMinMtu = 512;

std::string errno_text(const char* call, int err) {
  return std::string(call) + ": " + std::strerror(err);
}

enum class Phase { pending, opening, open, closing };

struct Channel {
  ChannelConfig config;
  Phase phase = Phase::pending;
};

// A stream whose close is under way: both directions must be reset before the id is reused.
struct Resetting {
  bool outgoing_done = false;
  bool incoming_done = false;
};

// A message being reassembled from partial deliveries (and from the deprecated partial PPIDs).
struct Inbound {
  base::Bytes data;
  bool overflow = false;
};

struct SendResult {
  bool ok = false;
  int err = 0;
};

}  // namespace

struct Association::Impl final : internal::PacketSink {
  explicit Impl(AssociationConfig c) : config(c), runtime(internal::Runtime::instance()) {}

  AssociationConfig config;
  internal::Runtime& runtime;
  void* token = nullptr;           // our AF_CONN address; set once
  struct socket* sock = nullptr;   // library socket; used under the runtime mutex
  std::deque<base::Bytes> outbox;  // guarded by the runtime mutex: filled from shared timers

  // Everything below belongs to the owner's thread.
  AssociationState state = AssociationState::idle;
  std::optional<DtlsRole> role;
  std::uint16_t out_streams = 0;
  sctp_assoc_t assoc_id = SCTP_FUTURE_ASSOC;  // known from COMM_UP
  std::deque<Event> events;
  std::vector<base::Bytes> early_packets;
  std::map<ChannelId, Channel> channels;
  std::unordered_map<std::uint16_t, ChannelId> by_sid;
  std::map<std::uint16_t, Resetting> resetting;
  std::vector<std::uint16_t> resets_to_send;
  std::unordered_map<std::uint16_t, Inbound> inbound;
  std::size_t reassembly_bytes = 0;  // sum of the data held in `inbound`
  base::Bytes notification;
  base::Bytes read_buffer = base::Bytes(kReadChunk);
  ChannelId next_id = 1;
  std::optional<Instant> next_timer;
  bool shutdown_sent = false;

  void on_packet(const void* data, std::size_t size) override {
    if (outbox.size() < kMaxOutbox) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      outbox.emplace_back(p, p + size);
    }
  }

  // --- socket set-up --------------------------------------------------------------------

  template <class T>
  bool set_option(int level, int name, const T& value) {
    return sock != nullptr && usrsctp_setsockopt(sock, level, name, &value, sizeof value) == 0;
  }

  sockaddr_conn conn_address(std::uint16_t port) const {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(port);
    a.sconn_addr = token;
    return a;
  }

  base::Status open_socket() {
    token = runtime.add_sink(this);
    usrsctp_register_address(token);
    sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (sock == nullptr) {
      return base::fail(errors::kInitFailed, errno_text("usrsctp_socket", errno));
    }
    if (auto status = configure_socket(); !status) {
      return status;
    }
    sockaddr_conn local = conn_address(config.local_port);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return base::fail(errors::kInitFailed, errno_text("usrsctp_bind", errno));
    }
    return {};
  }

  base::Status configure_socket() {
    if (usrsctp_set_non_blocking(sock, 1) != 0) {
      return base::fail(errors::kInitFailed, errno_text("usrsctp_set_non_blocking", errno));
    }
    // Closing the socket aborts at once rather than lingering in the background.
    const linger no_linger{1, 0};
    const int on = 1;
    const int send_buffer = static_cast<int>(config.send_buffer_size);
    const int receive_buffer = static_cast<int>(config.receive_buffer_size);
    // RFC 8831 §6.2: stream reset (RFC 6525) is how channels close.
    const sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    const sctp_initmsg init{config.streams, config.streams, 0, 0};
    const sctp_rtoinfo rto{SCTP_FUTURE_ASSOC, config.rto_initial_ms, config.rto_max_ms,
                           config.rto_min_ms};
    bool ok = set_option(SOL_SOCKET, SO_LINGER, no_linger) &&
              set_option(SOL_SOCKET, SO_SNDBUF, send_buffer) &&
              set_option(SOL_SOCKET, SO_RCVBUF, receive_buffer) &&
              set_option(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
              set_option(IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
              set_option(IPPROTO_SCTP, SCTP_NODELAY, on) &&
              set_option(IPPROTO_SCTP, SCTP_INITMSG, init) &&
              set_option(IPPROTO_SCTP, SCTP_RTOINFO, rto);
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
      const sctp_event event{SCTP_FUTURE_ASSOC, type, 1};
      ok = ok && set_option(IPPROTO_SCTP, SCTP_EVENT, event);
    }
    if (!ok) {
      return base::fail(errors::kInitFailed, errno_text("usrsctp_setsockopt", errno));
    }
    set_path_mtu(SCTP_FUTURE_ASSOC);
    return {};
  }

  // RFC 8261 §5: no path MTU discovery through DTLS; a fixed size that fits every path.
  void set_path_mtu(sctp_assoc_t assoc) {
    sctp_paddrparams params{};
    params.spp_assoc_id = assoc;
    params.spp_flags = SPP_PMTUD_DISABLE;
    if (assoc != SCTP_FUTURE_ASSOC) {
      // A live association's path is addressed by the peer's AF_CONN address.
      const sockaddr_conn peer = conn_address(config.remote_port);
      std::memcpy(&params.spp_address, &peer, sizeof peer);
    }
    // For AF_CONN the library counts the path MTU without the 12-byte common header.
    params.spp_pathmtu = config.mtu - kCommonHeaderSize;
    (void)set_option(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
  }

  void close_socket() {
    if (sock != nullptr) {
      usrsctp_close(sock);
      sock = nullptr;
    }
  }

  // --- timing --------------------------------------------------------------------------

  void touch(Instant now) {
    runtime.advance(now);
    next_timer = now + config.timer_interval;
  }

  // --- stream ids ----------------------------------------------------------------------

  std::uint16_t stream_limit() const {
    return state == AssociationState::connected ? out_streams : config.streams;
  }

  bool sid_free(std::uint16_t sid) const {
    return sid < stream_limit() && !by_sid.contains(sid) && !resetting.contains(sid);
  }

  // RFC 8832 §6: the DTLS client takes even stream ids, the server odd ones.
  std::optional<std::uint16_t> allocate_sid() const {
    const std::uint32_t first = *role == DtlsRole::client ? 0 : 1;
    for (std::uint32_t sid = first; sid < stream_limit(); sid += 2) {
      if (sid_free(static_cast<std::uint16_t>(sid))) {
        return static_cast<std::uint16_t>(sid);
      }
    }
    return std::nullopt;
  }

  void bind_sid(ChannelId id, Channel& channel, std::uint16_t sid) {
    channel.config.stream_id = sid;
    by_sid[sid] = id;
  }

  // --- sending -------------------------------------------------------------------------

  SendResult send_raw(const ChannelConfig& cfg, std::uint32_t ppid, base::ByteView data,
                      bool control) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = *cfg.stream_id;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    // RFC 8832 §6: DCEP messages go ordered and reliably whatever the channel's settings.
    if (!control) {
      if (!cfg.ordered) {
        spa.sendv_sndinfo.snd_flags = SCTP_UNORDERED;
      }
      if (cfg.max_retransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *cfg.max_retransmits;
      } else if (cfg.max_lifetime_ms) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = *cfg.max_lifetime_ms;
      }
    }
    const ssize_t n = usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                                    SCTP_SENDV_SPA, 0);
    return n < 0 ? SendResult{false, errno} : SendResult{true, 0};
  }

  // Sends the OPEN of a pending channel, or opens a pre-negotiated one.
  void announce(ChannelId id, Channel& channel) {
    if (channel.config.negotiated) {
      channel.phase = Phase::open;
      events.emplace_back(ChannelOpened{id, channel.config.label, channel.config.protocol});
      return;
    }
    auto open = encode_dcep_open(dcep_open_for(channel.config));
    if (open && send_raw(channel.config, kPpidDcep, *open, true).ok) {
      channel.phase = Phase::opening;
    }
    // Otherwise the send buffer is full; retry_announcements() tries again later.
  }

  void retry_announcements() {
    if (state != AssociationState::connected) {
      return;
    }
    for (auto& [id, channel] : channels) {
      if (channel.phase == Phase::pending && channel.config.stream_id) {
        announce(id, channel);
      }
    }
  }

  void flush_resets() {
    if (resets_to_send.empty() || state != AssociationState::connected || sock == nullptr) {
      return;
    }
    const std::size_t size =
        sizeof(sctp_reset_streams) + resets_to_send.size() * sizeof(std::uint16_t);
    std::vector<std::uint8_t> storage(size);
    auto* request = reinterpret_cast<sctp_reset_streams*>(storage.data());
    request->srs_assoc_id = assoc_id;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = static_cast<std::uint16_t>(resets_to_send.size());
    std::memcpy(storage.data() + sizeof(sctp_reset_streams), resets_to_send.data(),
                resets_to_send.size() * sizeof(std::uint16_t));
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, storage.data(),
                           static_cast<socklen_t>(size)) == 0) {
      resets_to_send.clear();
      return;
    }
    // One reconfiguration request may be in flight at a time (RFC 6525 §5.1.1): retry later.
    if (errno == EALREADY || errno == EBUSY || errno == EAGAIN || errno == EINPROGRESS) {
      return;
    }
    // Anything else (a peer without stream reconfiguration) will not change: finish the
    // closes locally rather than leave the channels closing for ever.
    const std::vector<std::uint16_t> failed = std::move(resets_to_send);
    resets_to_send.clear();
    for (std::uint16_t sid : failed) {
      on_outgoing_reset(sid);
    }
  }

  // Starts the close of a channel's stream; `now_reason` set means the owner learns at once.
  void begin_close(ChannelId id, Channel& channel, std::optional<std::string> now_reason) {
    const std::uint16_t sid = *channel.config.stream_id;
    resetting[sid];
    resets_to_send.push_back(sid);
    drop_inbound(sid);
    if (now_reason) {
      events.emplace_back(ChannelClosed{id, *now_reason});
      forget(id);
    } else {
      channel.phase = Phase::closing;
    }
  }

  void forget(ChannelId id) {
    auto it = channels.find(id);
    if (it == channels.end()) {
      return;
    }
    if (it->second.config.stream_id) {
      by_sid.erase(*it->second.config.stream_id);
    }
    channels.erase(it);
  }

  // --- receiving -----------------------------------------------------------------------

  void drain() {
    while (sock != nullptr) {
      sctp_rcvinfo info{};
      socklen_t info_len = sizeof info;
      unsigned int info_type = 0;
      int flags = 0;
      sctp_sockstore from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = usrsctp_recvv(sock, read_buffer.data(), read_buffer.size(), &from.sa,
                                      &from_len, &info, &info_len, &info_type, &flags);
      if (n <= 0) {
        return;  // nothing more for now, or the socket has ended
      }
      const base::ByteView piece(read_buffer.data(), static_cast<std::size_t>(n));
      const bool end = (flags & MSG_EOR) != 0;
      if ((flags & MSG_NOTIFICATION) != 0) {
        on_notification_piece(piece, end);
      } else if (info_type == SCTP_RECVV_RCVINFO) {
        on_data_piece(info.rcv_sid, ntohl(info.rcv_ppid), piece, end);
      }
    }
  }

  void on_notification_piece(base::ByteView piece, bool end) {
    if (notification.size() + piece.size() <= kMaxNotification) {
      notification.insert(notification.end(), piece.begin(), piece.end());
    }
    if (end) {
      base::Bytes whole = std::move(notification);
      notification.clear();
      handle_notification(whole);
    }
  }

  // Messages being put together on all streams at once may hold at most this much: the
  // deprecated partial PPIDs let a peer keep one half-sent message on every stream.
  std::size_t reassembly_ceiling() const { return 2 * config.max_message_size + kMaxDcepSize; }

  void on_data_piece(std::uint16_t sid, std::uint32_t ppid, base::ByteView piece, bool end) {
    Inbound& in = inbound[sid];
    const std::size_t limit = ppid == kPpidDcep ? kMaxDcepSize : config.max_message_size;
    if (!in.overflow && (in.data.size() + piece.size() > limit ||
                         reassembly_bytes + piece.size() > reassembly_ceiling())) {
      in.overflow = true;
      reassembly_bytes -= in.data.size();
      base::Bytes().swap(in.data);
    }
    if (!in.overflow) {
      in.data.insert(in.data.end(), piece.begin(), piece.end());
      reassembly_bytes += piece.size();
    }
    // A deprecated partial PPID means more SCTP messages of the same user message follow.
    if (!end || ppid == kPpidBinaryPartial || ppid == kPpidStringPartial) {
      return;
    }
    Inbound done = std::move(in);
    reassembly_bytes -= done.data.size();
    inbound.erase(sid);
    deliver(sid, ppid, std::move(done));
  }

  void drop_inbound(std::uint16_t sid) {
    auto it = inbound.find(sid);
    if (it != inbound.end()) {
      reassembly_bytes -= it->second.data.size();
      inbound.erase(it);
    }
  }

  void deliver(std::uint16_t sid, std::uint32_t ppid, Inbound message) {
    if (ppid == kPpidDcep) {
      if (!message.overflow) {
        on_dcep(sid, message.data);
      }
      return;
    }
    auto found = by_sid.find(sid);
    if (found == by_sid.end()) {
      return;  // no channel on that stream (never opened, or already closed)
    }
    const ChannelId id = found->second;
    Channel& channel = channels.at(id);
    if (channel.phase == Phase::closing || channel.phase == Phase::pending) {
      return;
    }
    if (message.overflow) {
      begin_close(id, channel, std::string(errors::kMessageTooLarge));
      return;
    }
    if (channel.phase == Phase::opening) {
      // The peer only sends data after taking our OPEN: treat it as the ACK (RFC 8832 §6).
      channel.phase = Phase::open;
      events.emplace_back(ChannelOpened{id, channel.config.label, channel.config.protocol});
    }
    std::optional<MessageKind> kind;
    switch (ppid) {
      case kPpidString:
        kind = MessageKind::text;
        break;
      case kPpidBinary:
        kind = MessageKind::binary;
        break;
      case kPpidStringEmpty:
        kind = MessageKind::text;
        message.data.clear();
        break;
      case kPpidBinaryEmpty:
        kind = MessageKind::binary;
        message.data.clear();
        break;
      default:
        return;  // a PPID data channels do not use
    }
    events.emplace_back(ChannelMessage{id, *kind, std::move(message.data)});
  }

  void on_dcep(std::uint16_t sid, base::ByteView bytes) {
    auto message = parse_dcep(bytes);
    auto found = by_sid.find(sid);
    if (!message) {
      // RFC 8832 §6: an OPEN we cannot take is refused by resetting the stream.
      if (found == by_sid.end() && !resetting.contains(sid)) {
        resetting[sid];
        resets_to_send.push_back(sid);
      }
      return;
    }
    if (std::holds_alternative<DcepAck>(*message)) {
      if (found != by_sid.end()) {
        Channel& channel = channels.at(found->second);
        if (channel.phase == Phase::opening) {
          channel.phase = Phase::open;
          events.emplace_back(
              ChannelOpened{found->second, channel.config.label, channel.config.protocol});
        }
      }
      return;
    }
    if (found != by_sid.end() || resetting.contains(sid) || sid >= out_streams) {
      // The stream is taken (a duplicate OPEN or a collision), or beyond the streams we may
      // send on, so no ACK could be sent: ignore it.
      return;
    }
    on_remote_open(sid, std::get<DcepOpen>(*message));
  }

  void on_remote_open(std::uint16_t sid, const DcepOpen& open) {
    const ChannelId id = next_id++;
    Channel channel;
    channel.config = channel_config_from(open);
    channel.phase = Phase::open;
    bind_sid(id, channel, sid);
    auto& stored = channels.emplace(id, std::move(channel)).first->second;
    (void)send_raw(stored.config, kPpidDcep, encode_dcep_ack(), true);
    events.emplace_back(ChannelOpened{id, stored.config.label, stored.config.protocol});
  }

  // --- notifications -------------------------------------------------------------------

  void handle_notification(base::ByteView bytes) {
    decltype(sctp_notification::sn_header) header{};
    if (bytes.size() < sizeof header) {
      return;
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.sn_type == SCTP_ASSOC_CHANGE && bytes.size() >= sizeof(sctp_assoc_change)) {
      sctp_assoc_change change{};
      std::memcpy(&change, bytes.data(), sizeof change);
      on_assoc_change(change);
    } else if (header.sn_type == SCTP_STREAM_RESET_EVENT &&
               bytes.size() >= sizeof(sctp_stream_reset_event)) {
      on_stream_reset(bytes);
    }
  }

  void on_assoc_change(const sctp_assoc_change& change) {
    switch (change.sac_state) {
      case SCTP_COMM_UP:
        on_up(change);
        break;
      case SCTP_COMM_LOST:
        end("aborted");
        break;
      case SCTP_SHUTDOWN_COMP:
        end("shutdown");
        break;
      case SCTP_CANT_STR_ASSOC:
        end("cant_start");
        break;
      default:
        break;  // SCTP_RESTART: the peer restarted; channels stay as they are
    }
  }

  void on_up(const sctp_assoc_change& change) {
    if (state != AssociationState::connecting) {
      return;
    }
    state = AssociationState::connected;
    out_streams = std::min(change.sac_outbound_streams, change.sac_inbound_streams);
    assoc_id = change.sac_assoc_id;
    set_path_mtu(change.sac_assoc_id);
    events.emplace_back(AssociationUp{});
    std::vector<ChannelId> too_high;
    for (auto& [id, channel] : channels) {
      if (*channel.config.stream_id >= out_streams) {
        too_high.push_back(id);
      } else {
        announce(id, channel);
      }
    }
    for (ChannelId id : too_high) {
      events.emplace_back(ChannelClosed{id, std::string(errors::kTooManyChannels)});
      forget(id);
    }
  }

  void on_stream_reset(base::ByteView bytes) {
    sctp_stream_reset_event event{};
    std::memcpy(&event, bytes.data(), sizeof event);
    const std::size_t length = std::min<std::size_t>(event.strreset_length, bytes.size());
    if (length < sizeof event) {
      return;
    }
    const std::size_t count = (length - sizeof event) / sizeof(std::uint16_t);
    const bool failed =
        (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t sid = 0;
      std::memcpy(&sid, bytes.data() + sizeof event + i * sizeof sid, sizeof sid);
      if ((event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0) {
        on_incoming_reset(sid);
      }
      if ((event.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0 || failed) {
        on_outgoing_reset(sid);
      }
    }
  }

  // The peer reset its outgoing stream: the channel is closed; reset ours in turn (RFC 8831 §6.7).
  void on_incoming_reset(std::uint16_t sid) {
    drop_inbound(sid);
    auto found = by_sid.find(sid);
    if (found != by_sid.end()) {
      const ChannelId id = found->second;
      Channel& channel = channels.at(id);
      if (channel.phase != Phase::closing) {
        resetting[sid];
        resets_to_send.push_back(sid);
      }
      events.emplace_back(ChannelClosed{id, {}});
      forget(id);
    }
    mark_reset(sid, false);
  }

  void on_outgoing_reset(std::uint16_t sid) {
    auto found = by_sid.find(sid);
    if (found != by_sid.end() && channels.at(found->second).phase == Phase::closing) {
      events.emplace_back(ChannelClosed{found->second, {}});
      forget(found->second);
    }
    mark_reset(sid, true);
  }

  void mark_reset(std::uint16_t sid, bool outgoing) {
    auto it = resetting.find(sid);
    if (it == resetting.end()) {
      return;
    }
    (outgoing ? it->second.outgoing_done : it->second.incoming_done) = true;
    if (it->second.outgoing_done && it->second.incoming_done) {
      resetting.erase(it);
    }
  }

  void end(const std::string& reason) {
    if (state == AssociationState::closed) {
      return;
    }
    state = AssociationState::closed;
    for (const auto& entry : channels) {
      events.emplace_back(ChannelClosed{entry.first, "association_closed"});
    }
    channels.clear();
    by_sid.clear();
    resetting.clear();
    resets_to_send.clear();
    inbound.clear();
    reassembly_bytes = 0;
    early_packets.clear();
    next_timer.reset();
    events.emplace_back(AssociationClosed{reason});
    close_socket();
  }

  // After every call into the library: collect what it has for us, then send what waits.
  void after_io() {
    drain();
    flush_resets();
    retry_announcements();
  }
};

// --- public surface ------------------------------------------------------------------------

Association::Association(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Association::~Association() {
  auto lock = impl_->runtime.lock();
  impl_->close_socket();
  usrsctp_deregister_address(impl_->token);
  impl_->runtime.remove_sink(impl_->token);
}

base::Result<std::unique_ptr<Association>> Association::create(AssociationConfig config) {
  if (config.streams == 0 || config.mtu < kMinMtu || config.timer_interval.count() <= 0 ||
      config.max_message_size == 0 || config.rto_min_ms == 0 ||
      config.rto_min_ms > config.rto_initial_ms || config.rto_initial_ms > config.rto_max_ms) {
    return base::fail(errors::kInvalidConfig, "streams, mtu, timer interval or RTO bounds");
  }
  auto impl = std::make_unique<Impl>(config);
  Impl* raw = impl.get();
  std::unique_ptr<Association> association(new Association(std::move(impl)));
  auto lock = raw->runtime.lock();
  if (auto status = raw->open_socket(); !status) {
    return base::fail(status.error());
  }
  return association;
}

base::Result<ChannelId> Association::create_channel(ChannelConfig config) {
  Impl& d = *impl_;
  if (d.state == AssociationState::closed) {
    return base::fail(errors::kNotConnected, "association has ended");
  }
  if ((config.max_retransmits && config.max_lifetime_ms) ||
      config.negotiated != config.stream_id.has_value() || config.label.size() > 0xFFFF ||
      config.protocol.size() > 0xFFFF) {
    return base::fail(errors::kInvalidChannelConfig, "reliability, stream id, label or protocol");
  }
  if (config.stream_id && *config.stream_id >= d.stream_limit()) {
    return base::fail(errors::kInvalidChannelConfig, "stream id beyond the stream count");
  }
  if (config.stream_id && !d.sid_free(*config.stream_id)) {
    return base::fail(errors::kStreamIdInUse, std::to_string(*config.stream_id));
  }
  auto lock = d.runtime.lock();
  std::optional<std::uint16_t> sid = config.stream_id;
  if (!sid && d.role) {
    sid = d.allocate_sid();
    if (!sid) {
      return base::fail(errors::kTooManyChannels, "no free stream id");
    }
  }
  const ChannelId id = d.next_id++;
  Channel& channel =
      d.channels.emplace(id, Channel{std::move(config), Phase::pending}).first->second;
  if (sid) {
    d.bind_sid(id, channel, *sid);
  }
  if (d.state == AssociationState::connected) {
    d.announce(id, channel);
  }
  return id;
}

base::Status Association::connect(DtlsRole role, Instant now) {
  Impl& d = *impl_;
  if (d.state != AssociationState::idle) {
    return base::fail(errors::kAlreadyStarted, "connect called before");
  }
  auto lock = d.runtime.lock();
  d.touch(now);
  d.role = role;
  std::vector<ChannelId> unplaced;
  for (auto& [id, channel] : d.channels) {
    if (!channel.config.stream_id) {
      if (auto sid = d.allocate_sid()) {
        d.bind_sid(id, channel, *sid);
      } else {
        unplaced.push_back(id);
      }
    }
  }
  for (ChannelId id : unplaced) {
    d.events.emplace_back(ChannelClosed{id, std::string(errors::kTooManyChannels)});
    d.forget(id);
  }
  sockaddr_conn remote = d.conn_address(d.config.remote_port);
  if (usrsctp_connect(d.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return base::fail(errors::kInitFailed, errno_text("usrsctp_connect", errno));
  }
  d.state = AssociationState::connecting;
  for (const auto& packet : d.early_packets) {
    usrsctp_conninput(d.token, packet.data(), packet.size(), 0);
  }
  d.early_packets.clear();
  d.after_io();
  return {};
}

void Association::handle_packet(base::ByteView packet, Instant now) {
  Impl& d = *impl_;
  if (d.state == AssociationState::closed || packet.empty()) {
    return;
  }
  if (d.state == AssociationState::idle) {
    if (d.early_packets.size() < kMaxEarlyPackets) {
      d.early_packets.emplace_back(packet.begin(), packet.end());
    }
    return;
  }
  auto lock = d.runtime.lock();
  d.touch(now);
  usrsctp_conninput(d.token, packet.data(), packet.size(), 0);
  d.after_io();
}

void Association::handle_timeout(Instant now) {
  Impl& d = *impl_;
  if (d.state == AssociationState::idle || d.state == AssociationState::closed) {
    return;
  }
  auto lock = d.runtime.lock();
  d.touch(now);
  d.after_io();
}

base::Result<WriteOutcome> Association::write(ChannelId id, MessageKind kind, base::ByteView data) {
  Impl& d = *impl_;
  auto found = d.channels.find(id);
  if (found == d.channels.end()) {
    return base::fail(errors::kUnknownChannel, std::to_string(id));
  }
  const Channel& channel = found->second;
  if (channel.phase != Phase::open || d.state != AssociationState::connected || d.shutdown_sent) {
    return base::fail(errors::kChannelNotOpen, std::to_string(id));
  }
  const std::size_t remote_max = d.config.remote_max_message_size;
  if (remote_max != 0 && data.size() > remote_max) {
    return base::fail(errors::kMessageTooLarge, std::to_string(data.size()) + " bytes");
  }
  // RFC 8831 §6.6: SCTP cannot carry an empty message; a single zero byte stands in for it.
  static constexpr std::uint8_t kEmptyStandIn[1] = {0};
  std::uint32_t ppid = kind == MessageKind::text ? kPpidString : kPpidBinary;
  if (data.empty()) {
    ppid = kind == MessageKind::text ? kPpidStringEmpty : kPpidBinaryEmpty;
    data = base::ByteView(kEmptyStandIn, 1);
  }
  auto lock = d.runtime.lock();
  const SendResult sent = d.send_raw(channel.config, ppid, data, false);
  if (sent.ok) {
    return WriteOutcome::accepted;
  }
  // Non-blocking sends of a whole message are all-or-nothing: EWOULDBLOCK queues nothing.
  if (sent.err == EWOULDBLOCK || sent.err == EAGAIN) {
    return WriteOutcome::would_block;
  }
  if (sent.err == EMSGSIZE) {
    return base::fail(errors::kMessageTooLarge, "larger than the send buffer");
  }
  return base::fail(errors::kWriteFailed, errno_text("usrsctp_sendv", sent.err));
}

base::Status Association::close_channel(ChannelId id) {
  Impl& d = *impl_;
  auto found = d.channels.find(id);
  if (found == d.channels.end()) {
    return base::fail(errors::kUnknownChannel, std::to_string(id));
  }
  Channel& channel = found->second;
  if (channel.phase == Phase::closing) {
    return {};
  }
  auto lock = d.runtime.lock();
  if (channel.phase == Phase::pending && !channel.config.negotiated) {
    // Never announced: the peer knows nothing of it.
    d.events.emplace_back(ChannelClosed{id, {}});
    d.forget(id);
    return {};
  }
  if (d.state != AssociationState::connected) {
    d.events.emplace_back(ChannelClosed{id, {}});
    d.forget(id);
    return {};
  }
  d.begin_close(id, channel, std::nullopt);
  d.flush_resets();
  return {};
}

void Association::shutdown() {
  Impl& d = *impl_;
  if (d.state == AssociationState::closed || d.shutdown_sent) {
    return;
  }
  auto lock = d.runtime.lock();
  if (d.state == AssociationState::connected && usrsctp_shutdown(d.sock, SHUT_WR) == 0) {
    d.shutdown_sent = true;
    d.after_io();
    return;
  }
  d.end("closed");
}

void Association::set_remote_max_message_size(std::size_t size) {
  impl_->config.remote_max_message_size = size;
}

base::Status Association::set_mtu(std::size_t mtu) {
  if (mtu < kMinMtu) {
    return base::fail(errors::kInvalidConfig, "mtu " + std::to_string(mtu));
  }
  Impl& d = *impl_;
  d.config.mtu = static_cast<std::uint16_t>(std::min<std::size_t>(mtu, 0xFFFF));
  auto lock = d.runtime.lock();
  d.set_path_mtu(d.state == AssociationState::connected ? d.assoc_id : SCTP_FUTURE_ASSOC);
  return {};
}

std::optional<base::Bytes> Association::poll_transmit() {
  auto lock = impl_->runtime.lock();
  if (impl_->outbox.empty()) {
    return std::nullopt;
  }
  base::Bytes packet = std::move(impl_->outbox.front());
  impl_->outbox.pop_front();
  return packet;
}

std::size_t Association::flush_to(LowerTransport& lower) {
  std::size_t count = 0;
  while (auto packet = poll_transmit()) {
    (void)lower.send_packet(*packet);  // a lost packet is repaired by retransmission
    ++count;
  }
  return count;
}

std::optional<Event> Association::poll_event() {
  if (impl_->events.empty()) {
    return std::nullopt;
  }
  Event event = std::move(impl_->events.front());
  impl_->events.pop_front();
  return event;
}

std::optional<Instant> Association::poll_timeout() const {
  return impl_->next_timer;
}

AssociationState Association::state() const {
  return impl_->state;
}

std::optional<ChannelInfo> Association::channel(ChannelId id) const {
  auto found = impl_->channels.find(id);
  if (found == impl_->channels.end()) {
    return std::nullopt;
  }
  return ChannelInfo{found->second.config, found->second.phase == Phase::open};
}

}  // namespace webrtc::sctp
