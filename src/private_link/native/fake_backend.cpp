#include "src/private_link/native/fake_backend.hpp"

#include <cstdio>

#include "src/events.hpp"
#include "src/private_link/dtls_fingerprint.hpp"
#include "src/private_link/errors.hpp"
#include "src/private_link/native/signing_ops.hpp"
#include "src/private_link/sdp/validate.hpp"
#include "src/private_link/store/memory_vault.hpp"
#include "src/private_link/webrtc/session_handle.hpp"
#include "src/remote_desktop/wire.hpp"

namespace quillmere::private_link::fake_backend {
namespace {

constexpr std::string_view kFakeIcePassword = "mockpwdzqx97531975319753";
static_assert(kFakeIcePassword.size() == 24);

// The lock is held by the caller.
FakeSession* find(FakePrivateLinkState& s, std::string_view id) {
  auto it = s.sessions.find(id);
  return it == s.sessions.end() ? nullptr : &it->second;
}

std::uint8_t take_fingerprint_byte(FakePrivateLinkState& s) {
  const std::uint8_t b = s.next_fingerprint_byte;
  s.next_fingerprint_byte = b == 0xFF ? 0x01 : static_cast<std::uint8_t>(b + 1);
  return b;
}

base::Json nullable(const std::optional<std::string>& v) {
  return v ? base::Json(*v) : base::Json(nullptr);
}

// Validates a remote description; video only for the remote-desktop project.
base::Result<std::string> validate_remote(const FakeSession& session, std::string_view sdp,
                                          std::string_view kind) {
  const bool video = session.project == kRemoteDesktopProject;
  return validate_center_sdp_with_options(sdp, kind, video);
}

// Runs `f(state, session)` for a recorded session call.
template <class F>
auto with_session(const char* name, std::string_view id, F f)
    -> decltype(f(std::declval<FakePrivateLinkState&>(), std::declval<FakeSession&>())) {
  return STATE.with([&](FakePrivateLinkState& s) -> decltype(f(s, std::declval<FakeSession&>())) {
    s.calls.emplace_back(name);
    FakeSession* session = find(s, id);
    if (session == nullptr) {
      return base::fail(errors::kSessionNotFound);
    }
    return f(s, *session);
  });
}

// The remote-frame rule of sendData: such frames are never sent on the caller's behalf.
base::Status refuse_remote_frame(const FakeSession& session) {
  if (!session.authenticated) {
    return base::fail(errors::kBusinessFrameBeforeAuth);
  }
  return base::fail(session.project == kRemoteDesktopProject ? errors::kNativeRemoteFrameRequired
                                                             : errors::kOperationNotAllowed);
}

const std::string* string_arg(const std::vector<base::Json>& args, std::size_t i) {
  return i < args.size() && args[i].is_string() ? args[i].get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> optional_string_arg(const std::vector<base::Json>& args, std::size_t i) {
  const std::string* v = string_arg(args, i);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

base::Result<base::Json> emit_open(FakePrivateLinkState& s, FakeSession& session,
                                   const std::vector<base::Json>& args) {
  std::string state;
  if (const std::string* given = string_arg(args, 1)) {
    state = *given;
  } else if (s.force_state) {
    state = *s.force_state;
  } else {
    state = session.relay_only ? "relayed" : "direct";
  }
  if (const std::string* remote = string_arg(args, 2)) {
    auto canonical = canonical_dtls_fingerprint(*remote);
    if (!canonical) {
      return base::fail(canonical.error());
    }
    session.remote_fingerprint = std::move(*canonical);
  }
  session.transport_state = state;
  session.open = true;
  Events::try_send(private_link::EVENTS,
                   {{"sessionId", session.id},
                    {"event", "open"},
                    {"transportState", state},
                    {"localDtlsFingerprint", session.local_fingerprint},
                    {"remoteDtlsFingerprint", nullable(session.remote_fingerprint)}});
  return base::Json(nullptr);
}

base::Result<base::Json> emit_message(FakeSession& session, const std::string& data) {
  Events::try_send(private_link::EVENTS, {{"sessionId", session.id},
                                          {"event", "message"},
                                          {"transportState", session.transport_state},
                                          {"data", data}});
  return base::Json(nullptr);
}

base::Result<base::Json> emit_offline(FakeSession& session, const std::vector<base::Json>& args) {
  const std::string* given = string_arg(args, 1);
  session.transport_state = "offline";
  session.open = false;
  Events::try_send(private_link::EVENTS, {{"sessionId", session.id},
                                          {"event", "state"},
                                          {"transportState", "offline"},
                                          {"code", given ? *given : "ice_disconnected"}});
  return base::Json(nullptr);
}

// The actions that name a session: the id is the first argument.
base::Result<base::Json> session_action(FakePrivateLinkState& s, std::string_view method,
                                        const std::vector<base::Json>& args) {
  const std::string* id = string_arg(args, 0);
  if (id == nullptr) {
    return base::fail(errors::kSessionId);
  }
  const std::string* data = string_arg(args, 1);
  if (method == "emitMessage" && data == nullptr) {
    return base::fail(errors::kData);
  }
  FakeSession* session = find(s, *id);
  if (session == nullptr) {
    return base::fail(errors::kSessionNotFound);
  }
  if (method == "sent") {
    return base::Json(session->sent);
  }
  if (method == "emitOpen") {
    return emit_open(s, *session, args);
  }
  if (method == "emitMessage") {
    return emit_message(*session, *data);
  }
  return emit_offline(*session, args);
}

}  // namespace

FakePrivateLinkState FakePrivateLinkState::create() {
  FakePrivateLinkState s;
  s.store = std::make_shared<DeviceStore>(std::make_shared<MemoryVault>());
  return s;
}

void StateCell::reset() {
  // Built outside the lock; the old state is released after it.
  std::optional<FakePrivateLinkState> fresh = FakePrivateLinkState::create();
  std::lock_guard lock(mutex_);
  state_.swap(fresh);
}

std::string fake_fingerprint(std::uint8_t byte) {
  char pair[3];
  std::snprintf(pair, sizeof pair, "%02X", byte);
  std::string out = "sha-256 ";
  for (int i = 0; i < 32; ++i) {
    out += i == 0 ? "" : ":";
    out += pair;
  }
  return out;
}

std::string fake_sdp(bool offer, std::string_view local_fingerprint, bool relay_only) {
  std::string out;
  auto line = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).append("\r\n");
  };
  line("v=0");
  line("o=- ", offer ? "1" : "2", " 1 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE 0");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:fakeufrag");
  line("a=ice-pwd:", kFakeIcePassword);
  line("a=fingerprint:", local_fingerprint);
  line("a=setup:", offer ? "actpass" : "active");
  line("a=mid:0");
  line("a=sctp-port:5000");
  line("a=candidate:1 1 udp 2122260223 127.0.0.1 ", offer ? "50000" : "50001",
       relay_only ? " typ relay" : " typ host");
  line("a=end-of-candidates");
  return out;
}

base::Result<PublicDeviceIdentity> ensure_identity(const std::optional<ScopeKey>& scope) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("ensureIdentity");
    return s.store->ensure_identity_for(scope);
  });
}

base::Result<TrustedPeerRecord> trust_peer(const native::TrustPeerReq& req) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("trustPeer");
    return s.store->trust_peer(req.scope, req.peer_device_id, req.peer_public_key, req.pair_id,
                               req.sas_code);
  });
}

base::Result<TrustedPeerRecord> get_trusted_peer(const native::GetPeerReq& req) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("getTrustedPeer");
    std::optional<std::string_view> expected;
    if (req.expected_public_key) {
      expected = *req.expected_public_key;
    }
    return s.store->get_trusted_peer(req.scope, req.peer_device_id, expected);
  });
}

base::Result<std::vector<TrustedPeerRecord>> list_trusted_peers(const ScopeKey& scope) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("listTrustedPeers");
    return s.store->list_trusted_peers(scope);
  });
}

base::Result<bool> revoke_peer(const native::RevokePeerReq& req) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("revokePeer");
    return s.store->revoke_peer(req.scope, req.peer_device_id);
  });
}

base::Status revoke_self(const std::optional<ScopeKey>& scope) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("revokeSelf");
    std::erase_if(s.sessions, [&](const auto& entry) {
      return !scope || entry.second.project == scope->project;
    });
    return s.store->revoke_self_for(scope);
  });
}

base::Result<base::Json> sas(const native::SasReq& req) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("computeSas");
    return native::sas_on(*s.store, req);
  });
}

base::Result<base::Json> sign_http(const std::optional<ScopeKey>& scope,
                                   const native::SignHttpReq& req) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("signHttpRequest");
    return native::sign_http_on(*s.store, scope, req);
  });
}

base::Result<std::string> sign_auth(const std::optional<ScopeKey>& scope,
                                    const native::SignChannelAuthReq& req) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("signChannelAuth");
    return native::sign_auth_on(*s.store, scope, req);
  });
}

base::Status verify_auth(const native::VerifyChannelAuthReq& req) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("verifyChannelAuth");
    return native::verify_auth_on(*s.store, req);
  });
}

base::Result<base::Json> create_session(const SessionCreateOptions& options) {
  return STATE.with([&](FakePrivateLinkState& s) -> base::Result<base::Json> {
    s.calls.emplace_back("createSession");
    const bool relay_only = options.ice_transport_policy == IceTransportPolicy::relay;
    if (s.fail_create) {
      return base::fail(base::Error{*s.fail_create});
    }
    if (relay_only && s.fail_relay_only) {
      return base::fail(errors::kTurnRelayUnavailable);
    }
    FakeSession session;
    session.id = options.session_id;
    session.local_fingerprint = fake_fingerprint(take_fingerprint_byte(s));
    session.project = options.project;
    session.relay_only = relay_only;
    base::Json answer{{"sessionId", session.id},
                      {"localDtlsFingerprint", session.local_fingerprint}};
    // A replaced session simply ends: nothing of it is reachable any more.
    s.sessions.insert_or_assign(options.session_id, std::move(session));
    return answer;
  });
}

base::Result<base::Json> create_offer(std::string_view session_id) {
  return with_session("createOffer", session_id,
                      [](FakePrivateLinkState&, FakeSession& f) -> base::Result<base::Json> {
                        return base::Json{
                            {"sdp", fake_sdp(true, f.local_fingerprint, f.relay_only)},
                            {"localDtlsFingerprint", f.local_fingerprint}};
                      });
}

base::Result<base::Json> accept_offer(std::string_view session_id, std::string_view sdp) {
  return with_session("acceptOffer", session_id,
                      [&](FakePrivateLinkState&, FakeSession& f) -> base::Result<base::Json> {
                        auto remote = validate_remote(f, sdp, "offer");
                        if (!remote) {
                          return base::fail(remote.error());
                        }
                        f.remote_fingerprint = *remote;
                        return base::Json{
                            {"sdp", fake_sdp(false, f.local_fingerprint, f.relay_only)},
                            {"localDtlsFingerprint", f.local_fingerprint},
                            {"remoteDtlsFingerprint", *remote}};
                      });
}

base::Result<base::Json> accept_answer(std::string_view session_id, std::string_view sdp) {
  return with_session("acceptAnswer", session_id,
                      [&](FakePrivateLinkState&, FakeSession& f) -> base::Result<base::Json> {
                        auto remote = validate_remote(f, sdp, "answer");
                        if (!remote) {
                          return base::fail(remote.error());
                        }
                        f.remote_fingerprint = *remote;
                        return base::Json{{"remoteDtlsFingerprint", *remote}};
                      });
}

base::Status send_data(std::string_view session_id, std::string_view text) {
  if (text.size() > kMaxFrameBytes) {
    return base::fail(errors::kFrameTooLarge);
  }
  return with_session("sendData", session_id,
                      [&](FakePrivateLinkState&, FakeSession& f) -> base::Status {
                        if (remote_desktop::wire::is_remote_frame(text)) {
                          return refuse_remote_frame(f);
                        }
                        if (!f.open) {
                          return base::fail(errors::kChannelNotOpen);
                        }
                        f.sent.emplace_back(text);
                        return {};
                      });
}

base::Status set_session_authenticated(std::string_view session_id, bool authenticated) {
  return with_session("setSessionAuthenticated", session_id,
                      [&](FakePrivateLinkState&, FakeSession& f) -> base::Status {
                        f.authenticated = authenticated;
                        return {};
                      });
}

bool close_session(std::string_view session_id) {
  return STATE.with([&](FakePrivateLinkState& s) {
    s.calls.emplace_back("closeSession");
    auto it = s.sessions.find(session_id);
    if (it == s.sessions.end()) {
      return false;
    }
    Events::try_send(private_link::EVENTS, {{"sessionId", it->second.id},
                                            {"event", "closed"},
                                            {"transportState", "offline"},
                                            {"code", "closed"}});
    s.sessions.erase(it);
    return true;
  });
}

base::Result<SessionStatsSnapshot> stats(std::string_view session_id) {
  return STATE.with([&](FakePrivateLinkState& s) -> base::Result<SessionStatsSnapshot> {
    FakeSession* f = find(s, session_id);
    if (f == nullptr) {
      return base::fail(errors::kSessionNotFound);
    }
    const std::string candidate = f->transport_state == "relayed" ? "relay" : "host";
    return SessionStatsSnapshot{f->id,
                                f->transport_state,
                                f->local_fingerprint,
                                f->remote_fingerprint,
                                candidate,
                                candidate,
                                f->open};
  });
}

base::Result<base::Json> fake_call(std::string_view method, const std::vector<base::Json>& args) {
  return STATE.with([&](FakePrivateLinkState& s) -> base::Result<base::Json> {
    if (method == "calls") {
      return base::Json(s.calls);
    }
    if (method == "sent" || method == "emitOpen" || method == "emitMessage" ||
        method == "emitOffline") {
      return session_action(s, method, args);
    }
    if (method == "failCreate") {
      s.fail_create = optional_string_arg(args, 0);
      return base::Json(nullptr);
    }
    if (method == "forceState") {
      s.force_state = optional_string_arg(args, 0);
      return base::Json(nullptr);
    }
    if (method == "failRelayOnly") {
      s.fail_relay_only = !args.empty() && args[0].is_boolean() && args[0].get<bool>();
      return base::Json(nullptr);
    }
    return base::fail(errors::kUnknownPrivateLinkFakeAction);
  });
}

}  // namespace quillmere::private_link::fake_backend
