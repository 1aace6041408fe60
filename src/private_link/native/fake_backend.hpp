#pragma once
// The in-memory private link of headless runs. Identities, trusted peers and signatures go
// through the real device store and cryptography over a memory vault; sessions are records
// that answer with a fixed minimal SDP, accept or refuse texts by the native rules, and change
// state only when the test harness scripts it (fake_call). Every call is recorded by name.
//
// One mutex guards the whole state; every function below holds it from start to end (store
// operation, cryptography and event sending included), so calls and harness actions apply one
// at a time. The device store's own lock is always taken after it. Any thread; none suspends.
// Events go to private_link::EVENTS like those of native sessions.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/private_link/native/request_records.hpp"
#include "src/private_link/store/device_store.hpp"
#include "src/private_link/webrtc/session_types.hpp"

namespace quillmere::private_link::fake_backend {

struct FakeSession {
  std::string id;
  std::string local_fingerprint;
  std::string transport_state = "offline";
  std::vector<std::string> sent;  // texts accepted by send_data, in order
  std::optional<std::string> project;
  std::optional<std::string> remote_fingerprint;
  bool relay_only = false;
  bool open = false;  // whether the business channel counts as open
  bool authenticated = false;
};

struct FakePrivateLinkState {
  std::vector<std::string> calls;
  std::optional<std::string> fail_create;
  std::optional<std::string> force_state;
  std::shared_ptr<DeviceStore> store;  // over a new, empty memory vault
  std::map<std::string, FakeSession, std::less<>> sessions;
  bool fail_relay_only = false;
  std::uint8_t next_fingerprint_byte = 0x11;

  static FakePrivateLinkState create();
};

// The process-wide state: made on first use, replaced by reset().
class StateCell {
 public:
  // Runs `f(state)` under the lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    if (!state_) {
      state_ = FakePrivateLinkState::create();
    }
    return f(*state_);
  }

  // Drops the current state (sessions, calls, settings, store) for a new one.
  void reset();

 private:
  std::mutex mutex_;
  std::optional<FakePrivateLinkState> state_;  // guarded by mutex_
};

// Never destroyed: calls may run on threads that outlive static destructors.
inline StateCell& STATE = *new StateCell();

// "sha-256 " and 32 copies of `byte` as upper-case hex pairs joined by ":".
std::string fake_fingerprint(std::uint8_t byte);
// The minimal offer or answer of a session; every line ends with CR LF.
std::string fake_sdp(bool offer, std::string_view local_fingerprint, bool relay_only);

// Identity and trust: the device store's operation of the same name on the in-memory store.
[[nodiscard]] base::Result<PublicDeviceIdentity> ensure_identity(
    const std::optional<ScopeKey>& scope);
[[nodiscard]] base::Result<TrustedPeerRecord> trust_peer(const native::TrustPeerReq& req);
[[nodiscard]] base::Result<TrustedPeerRecord> get_trusted_peer(const native::GetPeerReq& req);
[[nodiscard]] base::Result<std::vector<TrustedPeerRecord>> list_trusted_peers(
    const ScopeKey& scope);
[[nodiscard]] base::Result<bool> revoke_peer(const native::RevokePeerReq& req);
// Removes the simulated sessions of the scope's project (all without a scope; no events), then
// forgets the scope's identity and peers.
[[nodiscard]] base::Status revoke_self(const std::optional<ScopeKey>& scope);

// Signing: as the production path, on the in-memory store.
[[nodiscard]] base::Result<base::Json> sas(const native::SasReq& req);
[[nodiscard]] base::Result<base::Json> sign_http(const std::optional<ScopeKey>& scope,
                                                 const native::SignHttpReq& req);
[[nodiscard]] base::Result<std::string> sign_auth(const std::optional<ScopeKey>& scope,
                                                  const native::SignChannelAuthReq& req);
[[nodiscard]] base::Status verify_auth(const native::VerifyChannelAuthReq& req);

// Sessions. create_session fails with the scripted code, or "turn_relay_unavailable" for a
// relay-only session while that failure is scripted; the id is not checked. The others fail
// with "session_not_found" for an unknown id, and with the SDP validator's codes, the size and
// remote-frame codes of sendData and "channel_not_open" as the native path would.
[[nodiscard]] base::Result<base::Json> create_session(const SessionCreateOptions& options);
[[nodiscard]] base::Result<base::Json> create_offer(std::string_view session_id);
[[nodiscard]] base::Result<base::Json> accept_offer(std::string_view session_id,
                                                    std::string_view sdp);
[[nodiscard]] base::Result<base::Json> accept_answer(std::string_view session_id,
                                                     std::string_view sdp);
[[nodiscard]] base::Status send_data(std::string_view session_id, std::string_view text);
[[nodiscard]] base::Status set_session_authenticated(std::string_view session_id,
                                                     bool authenticated);
// True (after a "closed" event) when a session was removed.
bool close_session(std::string_view session_id);
[[nodiscard]] base::Result<SessionStatsSnapshot> stats(std::string_view session_id);

// A harness action: "calls", "sent", "emitOpen", "emitMessage", "emitOffline", "failCreate",
// "forceState", "failRelayOnly". Fails with "unknown private-link fake action", "sessionId",
// "data", "session_not_found" or a fingerprint code of canonical_dtls_fingerprint.
[[nodiscard]] base::Result<base::Json> fake_call(std::string_view method,
                                                 const std::vector<base::Json>& args);

}  // namespace quillmere::private_link::fake_backend
