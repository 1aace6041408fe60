#include "platform/webrtc/sctp/internal/runtime.hpp"

#include <usrsctp.h>

#include <algorithm>

namespace webrtc::sctp::internal {
namespace {

// The library's AF_CONN output hook. It runs inside a library call, so the runtime mutex is
// already held by whoever made that call.
int conn_output(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  Runtime::instance().deliver(addr, buffer, length);
  return 0;
}

}  // namespace

Runtime& Runtime::instance() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() {
  // Port 0: no UDP encapsulation socket; packets only leave through conn_output. (Debian's
  // 0.9.5 still starts its idle "SCTP iterator" thread here; that thread only serves address
  // changes and ASCONF, both off below, so it never emits packets outside our lock.)
  usrsctp_init_nothreads(0, conn_output, nullptr);
  // ECN and ASCONF have no meaning over DTLS; ASCONF also needs AUTH, which WebRTC peers do
  // not use. PR-SCTP (RFC 3758) and stream reconfiguration (RFC 6525) are what data channels
  // need (RFC 8831 §6.2).
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auto_asconf(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_nrsack_enable(0);
  usrsctp_sysctl_set_sctp_pktdrop_enable(0);
}

void* Runtime::add_sink(PacketSink* sink) {
  const std::uintptr_t token = next_token_++;
  sinks_.emplace(token, sink);
  return reinterpret_cast<void*>(token);
}

void Runtime::remove_sink(void* token) {
  sinks_.erase(reinterpret_cast<std::uintptr_t>(token));
}

void Runtime::deliver(void* token, const void* data, std::size_t size) {
  auto it = sinks_.find(reinterpret_cast<std::uintptr_t>(token));
  if (it != sinks_.end()) {
    it->second->on_packet(data, size);
  }
}

void Runtime::advance(Instant now) {
  using std::chrono::milliseconds;
  if (!last_tick_ || now + std::chrono::seconds(1) < *last_tick_) {
    last_tick_ = now;
    return;
  }
  if (now <= *last_tick_) {
    return;
  }
  auto whole = std::chrono::duration_cast<milliseconds>(now - *last_tick_);
  whole = std::min(whole, milliseconds(std::chrono::hours(24)));
  if (whole.count() == 0) {
    return;
  }
  // The sub-millisecond rest carries over to the next call.
  *last_tick_ += whole;
  usrsctp_handle_timers(static_cast<std::uint32_t>(whole.count()));
}

}  // namespace webrtc::sctp::internal
