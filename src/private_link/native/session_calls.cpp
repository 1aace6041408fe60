// The session bodies of PrivateLinkNative. Each picks its backend first (createSession after
// decoding its options); the native path looks the session up in SESSIONS and posts one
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

// What differs between native sessions and the in-memory fake, after createSession's option
// check. The bodies below go through `backend()` and never test the switch.
struct Backend {
  AsyncBody (*create)(SessionCreateOptions options);
  AsyncBody (*create_offer)(std::string session_id);
  AsyncBody (*accept_offer)(std::string session_id, std::string sdp);
  AsyncBody (*accept_answer)(std::string session_id, std::string sdp);
  AsyncBody (*send_data)(std::string session_id, std::string data);
  AsyncBody (*set_authenticated)(std::string session_id, bool authenticated);
  bool (*close)(std::string_view session_id);
  asio::awaitable<base::Result<SessionStatsSnapshot>> (*stats)(std::string session_id);
};

namespace real {

AsyncBody create(SessionCreateOptions options) {
  auto sink = native::session_event_sink();
  auto start = native::create_native_session(std::move(options), std::move(sink));
  auto created = co_await std::move(start);
  if (!created) {
    co_return base::fail(created.error());
  }
  co_return Value::from_json(
      {{"sessionId", created->session_id}, {"localDtlsFingerprint", created->local_fingerprint}});
}

AsyncBody create_offer(std::string session_id) {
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

AsyncBody accept_offer(std::string session_id, std::string sdp) {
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

AsyncBody accept_answer(std::string session_id, std::string sdp) {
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

AsyncBody send_data(std::string session_id, std::string data) {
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

AsyncBody set_authenticated(std::string session_id, bool authenticated) {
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

bool close(std::string_view session_id) {
  return SESSIONS.remove_and_close(session_id);
}

asio::awaitable<base::Result<SessionStatsSnapshot>> stats(std::string session_id) {
  auto handle = SESSIONS.get(session_id);
  if (!handle) {
    co_return base::fail(handle.error());
  }
  auto ask = handle->stats();
  co_return co_await std::move(ask);
}

constexpr Backend kBackend{
    .create = create,
    .create_offer = create_offer,
    .accept_offer = accept_offer,
    .accept_answer = accept_answer,
    .send_data = send_data,
    .set_authenticated = set_authenticated,
    .close = close,
    .stats = stats,
};

}  // namespace real

// The fake answers at once from its in-memory sessions.
namespace headless {

AsyncBody create(SessionCreateOptions options) {
  co_return json_value(fake_backend::create_session(options));
}

AsyncBody create_offer(std::string session_id) {
  co_return json_value(fake_backend::create_offer(session_id));
}

AsyncBody accept_offer(std::string session_id, std::string sdp) {
  co_return json_value(fake_backend::accept_offer(session_id, sdp));
}

AsyncBody accept_answer(std::string session_id, std::string sdp) {
  co_return json_value(fake_backend::accept_answer(session_id, sdp));
}

AsyncBody send_data(std::string session_id, std::string data) {
  co_return nothing(fake_backend::send_data(session_id, data));
}

AsyncBody set_authenticated(std::string session_id, bool authenticated) {
  co_return nothing(fake_backend::set_session_authenticated(session_id, authenticated));
}

asio::awaitable<base::Result<SessionStatsSnapshot>> stats(std::string session_id) {
  co_return fake_backend::stats(session_id);
}

constexpr Backend kBackend{
    .create = create,
    .create_offer = create_offer,
    .accept_offer = accept_offer,
    .accept_answer = accept_answer,
    .send_data = send_data,
    .set_authenticated = set_authenticated,
    .close = fake_backend::close_session,
    .stats = stats,
};

}  // namespace headless

// Read on every call: a fake can be installed while the process runs.
const Backend& backend() {
  return fake::pick(real::kBackend, headless::kBackend);
}

}  // namespace

AsyncBody create_session(SystemServices, base::Json opts) {
  auto options = decode_session_options(opts);
  if (!options) {
    co_return base::fail(errors::kInvalidRequest);
  }
  auto creating = backend().create(std::move(*options));
  co_return co_await std::move(creating);
}

AsyncBody create_offer(SystemServices, std::string session_id) {
  auto offering = backend().create_offer(std::move(session_id));
  co_return co_await std::move(offering);
}

AsyncBody accept_offer(SystemServices, std::string session_id, std::string sdp) {
  auto accepting = backend().accept_offer(std::move(session_id), std::move(sdp));
  co_return co_await std::move(accepting);
}

AsyncBody accept_answer(SystemServices, std::string session_id, std::string sdp) {
  auto accepting = backend().accept_answer(std::move(session_id), std::move(sdp));
  co_return co_await std::move(accepting);
}

AsyncBody send_data(SystemServices, std::string session_id, std::string data) {
  auto sending = backend().send_data(std::move(session_id), std::move(data));
  co_return co_await std::move(sending);
}

AsyncBody set_session_authenticated(SystemServices, std::string session_id, bool authenticated) {
  auto setting = backend().set_authenticated(std::move(session_id), authenticated);
  co_return co_await std::move(setting);
}

AsyncBody close_session(SystemServices, std::string session_id) {
  co_return Value(backend().close(session_id));
}

AsyncBody get_session_stats(SystemServices, std::string session_id) {
  auto asking = backend().stats(std::move(session_id));
  auto snapshot = co_await std::move(asking);
  if (!snapshot) {
    co_return base::fail(snapshot.error());
  }
  co_return Value::from_json(snapshot->to_json());
}

}  // namespace quillmere::private_link::internal
