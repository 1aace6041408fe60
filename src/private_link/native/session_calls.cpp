// The session bodies of PrivateLinkNative. Each reads the fake switch first (createSession
// after decoding its options); the native path looks the session up in SESSIONS and posts one
// command to its actor, waiting for the reply without blocking the engine thread.
//
// Awaitables are bound to named locals before co_await: g++ 12 destroys temporaries that share
// a full-expression with co_await twice.

#include "src/fake/switch.hpp"
#include "src/private_link/errors.hpp"
#include "src/private_link/native/fake_backend.hpp"
#include "src/private_link/native/internal/bodies.hpp"
#include "src/private_link/native/session_creation.hpp"
#include "src/private_link/webrtc/session_registry.hpp"

namespace quillmere::private_link::internal {
namespace {

using framework::Value;

framework::BodyResult json_value(const base::Result<base::Json>& result) {
  if (!result) {
    return base::fail(result.error());
  }
  return Value::from_json(*result);
}

framework::BodyResult nothing(const base::Status& status) {
  if (!status) {
    return base::fail(status.error());
  }
  return Value();
}

}  // namespace

AsyncBody create_session(SystemServices, base::Json opts) {
  auto options = decode_session_options(opts);
  if (!options) {
    co_return base::fail(errors::kInvalidRequest);
  }
  if (fake::enabled()) {
    co_return json_value(fake_backend::create_session(*options));
  }
  auto sink = native::session_event_sink();
  auto start = native::create_native_session(std::move(*options), std::move(sink));
  auto created = co_await std::move(start);
  if (!created) {
    co_return base::fail(created.error());
  }
  co_return Value::from_json(
      {{"sessionId", created->session_id}, {"localDtlsFingerprint", created->local_fingerprint}});
}

AsyncBody create_offer(SystemServices, std::string session_id) {
  if (fake::enabled()) {
    co_return json_value(fake_backend::create_offer(session_id));
  }
  auto handle = SESSIONS.get(session_id);
  if (!handle) {
    co_return base::fail(handle.error());
  }
  auto ask = handle->create_offer();
  auto offer = co_await std::move(ask);
  if (!offer) {
    co_return base::fail(offer.error());
  }
  co_return Value::from_json(
      {{"sdp", offer->sdp}, {"localDtlsFingerprint", offer->local_fingerprint}});
}

AsyncBody accept_offer(SystemServices, std::string session_id, std::string sdp) {
  if (fake::enabled()) {
    co_return json_value(fake_backend::accept_offer(session_id, sdp));
  }
  auto handle = SESSIONS.get(session_id);
  if (!handle) {
    co_return base::fail(handle.error());
  }
  auto ask = handle->accept_offer(std::move(sdp));
  auto answer = co_await std::move(ask);
  if (!answer) {
    co_return base::fail(answer.error());
  }
  co_return Value::from_json({{"sdp", answer->sdp},
                              {"localDtlsFingerprint", answer->local_fingerprint},
                              {"remoteDtlsFingerprint", answer->remote_fingerprint}});
}

AsyncBody accept_answer(SystemServices, std::string session_id, std::string sdp) {
  if (fake::enabled()) {
    co_return json_value(fake_backend::accept_answer(session_id, sdp));
  }
  auto handle = SESSIONS.get(session_id);
  if (!handle) {
    co_return base::fail(handle.error());
  }
  auto ask = handle->accept_answer(std::move(sdp));
  auto remote = co_await std::move(ask);
  if (!remote) {
    co_return base::fail(remote.error());
  }
  co_return Value::from_json({{"remoteDtlsFingerprint", *remote}});
}

AsyncBody send_data(SystemServices, std::string session_id, std::string data) {
  if (fake::enabled()) {
    co_return nothing(fake_backend::send_data(session_id, data));
  }
  // The lookup comes first: an unknown id is "session_not_found" whatever the size.
  auto handle = SESSIONS.get(session_id);
  if (!handle) {
    co_return base::fail(handle.error());
  }
  // Size, then the remote-frame rule, then the post.
  auto post = handle->send_data(std::move(data));
  auto sent = co_await std::move(post);
  co_return nothing(sent);
}

AsyncBody set_session_authenticated(SystemServices, std::string session_id, bool authenticated) {
  if (fake::enabled()) {
    co_return nothing(fake_backend::set_session_authenticated(session_id, authenticated));
  }
  auto handle = SESSIONS.get(session_id);
  if (!handle) {
    co_return base::fail(handle.error());
  }
  handle->authenticated().store(authenticated, std::memory_order_release);
  if (!authenticated) {
    handle->remote()->clear_pointer();
    if (handle->is_remote_desktop()) {
      // A session whose actor has ended refuses the reset; nothing is left to reset then.
      (void)handle->remote_cmd(remote_desktop::Reset{});
    }
  }
  co_return Value();
}

AsyncBody close_session(SystemServices, std::string session_id) {
  if (fake::enabled()) {
    co_return Value(fake_backend::close_session(session_id));
  }
  co_return Value(SESSIONS.remove_and_close(session_id));
}

AsyncBody get_session_stats(SystemServices, std::string session_id) {
  base::Result<SessionStatsSnapshot> snapshot;
  if (fake::enabled()) {
    snapshot = fake_backend::stats(session_id);
  } else {
    auto handle = SESSIONS.get(session_id);
    if (!handle) {
      co_return base::fail(handle.error());
    }
    auto ask = handle->stats();
    snapshot = co_await std::move(ask);
  }
  if (!snapshot) {
    co_return base::fail(snapshot.error());
  }
  co_return Value::from_json(snapshot->to_json());
}

}  // namespace quillmere::private_link::internal
