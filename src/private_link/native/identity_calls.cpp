// The identity, trust and signing bodies of PrivateLinkNative. Each decodes its request before
// it reads the fake switch, so a malformed request fails alike in headless and production runs,
// and none of them waits: the keychain calls block the engine thread for their duration.

#include "src/fake/switch.hpp"
#include "src/private_link/native/fake_backend.hpp"
#include "src/private_link/native/internal/bodies.hpp"
#include "src/private_link/native/request_records.hpp"
#include "src/private_link/native/signing_ops.hpp"
#include "src/private_link/store/vault.hpp"
#include "src/private_link/webrtc/session_registry.hpp"

namespace quillmere::private_link::internal {
namespace {

using framework::Value;
using native::SignChannelAuthReq;

// A store over the platform vault, made for one call and dropped with it.
base::Result<DeviceStore> prod_store(const SystemServices& services) {
  std::optional<std::string> dir;
  if (services.data_dir) {
    dir = services.data_dir->string();
  }
  auto vault = dir ? platform_vault(std::string_view(*dir)) : platform_vault();
  if (!vault) {
    return base::fail(vault.error());
  }
  return DeviceStore(std::move(*vault));
}

// The one place these bodies pick their backend, on every call: the headless answer when the
// fake switch is set, else `before` and then the operation on a production store.
template <class Fake, class Prod, class Before = void (*)()>
auto answer(
    const SystemServices& services, Fake headless, Prod production, Before before = [] {})
    -> decltype(headless()) {
  if (fake::enabled()) {
    return headless();
  }
  before();
  auto store = prod_store(services);
  if (!store) {
    return base::fail(store.error());
  }
  return production(*store);
}

template <class T, class Encode>
framework::BodyResult to_value(const base::Result<T>& result, Encode encode) {
  if (!result) {
    return base::fail(result.error());
  }
  return Value::from_json(encode(*result));
}

framework::BodyResult to_value(const base::Result<base::Json>& result) {
  return to_value(result, [](const base::Json& j) { return j; });
}

framework::BodyResult to_value(const base::Status& status, Value on_success) {
  if (!status) {
    return base::fail(status.error());
  }
  return on_success;
}

base::Json records_json(const std::vector<TrustedPeerRecord>& records) {
  base::Json out = base::Json::array();
  for (const auto& record : records) {
    out.push_back(record.to_json());
  }
  return out;
}

// Both enterprise and user absent: the default identity; otherwise the full scope, which must
// validate.
base::Result<std::optional<ScopeKey>> channel_auth_scope(const SignChannelAuthReq& req) {
  if (!req.enterprise && !req.user) {
    return std::optional<ScopeKey>();
  }
  return native::scope_from_parts(req.enterprise, req.user, req.project);
}

}  // namespace

AsyncBody ensure_identity(SystemServices services, std::optional<base::Json> req) {
  auto scope = native::parse_optional_scope(req);
  if (!scope) {
    co_return base::fail(scope.error());
  }
  auto identity = answer(
      services, [&] { return fake_backend::ensure_identity(*scope); },
      [&](DeviceStore& store) { return store.ensure_identity_for(*scope); });
  co_return to_value(identity, [](const PublicDeviceIdentity& i) { return i.to_json(); });
}

AsyncBody trust_peer(SystemServices services, base::Json req) {
  auto r = native::decode_trust_peer_req(req);
  if (!r) {
    co_return base::fail(r.error());
  }
  auto record = answer(
      services, [&] { return fake_backend::trust_peer(*r); },
      [&](DeviceStore& store) {
        return store.trust_peer(r->scope, r->peer_device_id, r->peer_public_key, r->pair_id,
                                r->sas_code);
      });
  co_return to_value(record, [](const TrustedPeerRecord& p) { return p.to_json(); });
}

AsyncBody get_trusted_peer(SystemServices services, base::Json req) {
  auto r = native::decode_get_peer_req(req);
  if (!r) {
    co_return base::fail(r.error());
  }
  auto record = answer(
      services, [&] { return fake_backend::get_trusted_peer(*r); },
      [&](DeviceStore& store) {
        std::optional<std::string_view> expected;
        if (r->expected_public_key) {
          expected = *r->expected_public_key;
        }
        return store.get_trusted_peer(r->scope, r->peer_device_id, expected);
      });
  co_return to_value(record, [](const TrustedPeerRecord& p) { return p.to_json(); });
}

AsyncBody list_trusted_peers(SystemServices services, base::Json req) {
  auto r = native::decode_scope_req(req);
  if (!r) {
    co_return base::fail(r.error());
  }
  auto records = answer(
      services, [&] { return fake_backend::list_trusted_peers(r->scope); },
      [&](DeviceStore& store) { return store.list_trusted_peers(r->scope); });
  co_return to_value(records, records_json);
}

AsyncBody revoke_peer(SystemServices services, base::Json req) {
  auto r = native::decode_revoke_peer_req(req);
  if (!r) {
    co_return base::fail(r.error());
  }
  auto revoked = answer(
      services, [&] { return fake_backend::revoke_peer(*r); },
      [&](DeviceStore& store) { return store.revoke_peer(r->scope, r->peer_device_id); });
  co_return to_value(revoked, [](bool b) { return base::Json(b); });
}

AsyncBody revoke_self(SystemServices services, std::optional<base::Json> req) {
  auto scope = native::parse_optional_scope(req);
  if (!scope) {
    co_return base::fail(scope.error());
  }
  // Live sessions close first and stay closed whatever the store answers.
  auto close_live = [&] {
    if (*scope) {
      SESSIONS.close_project((*scope)->project);
    } else {
      SESSIONS.close_all();
    }
  };
  auto revoked = answer(
      services, [&] { return fake_backend::revoke_self(*scope); },
      [&](DeviceStore& store) { return store.revoke_self_for(*scope); }, close_live);
  co_return to_value(revoked, Value());
}

AsyncBody sign_http_request(SystemServices services, base::Json req) {
  auto r = native::decode_sign_http_req(req);
  if (!r) {
    co_return base::fail(r.error());
  }
  auto scope = native::scope_from_parts(r->enterprise, r->user, r->project);
  if (!scope) {
    co_return base::fail(scope.error());
  }
  co_return to_value(answer(
      services, [&] { return fake_backend::sign_http(*scope, *r); },
      [&](DeviceStore& store) { return native::sign_http_on(store, *scope, *r); }));
}

AsyncBody compute_sas(SystemServices services, base::Json req) {
  auto r = native::decode_sas_req(req);
  if (!r) {
    co_return base::fail(r.error());
  }
  if (auto valid = r->scope.validate(); !valid) {
    co_return base::fail(valid.error());
  }
  co_return to_value(answer(
      services, [&] { return fake_backend::sas(*r); },
      [&](DeviceStore& store) { return native::sas_on(store, *r); }));
}

AsyncBody sign_channel_auth(SystemServices services, base::Json req) {
  auto r = native::decode_sign_channel_auth_req(req);
  if (!r) {
    co_return base::fail(r.error());
  }
  auto scope = channel_auth_scope(*r);
  if (!scope) {
    co_return base::fail(scope.error());
  }
  auto signature = answer(
      services, [&] { return fake_backend::sign_auth(*scope, *r); },
      [&](DeviceStore& store) { return native::sign_auth_on(store, *scope, *r); });
  co_return to_value(signature, [](const std::string& s) { return base::Json(s); });
}

AsyncBody verify_channel_auth(SystemServices services, base::Json req) {
  auto r = native::decode_verify_channel_auth_req(req);
  if (!r) {
    co_return base::fail(r.error());
  }
  auto verified = answer(
      services, [&] { return fake_backend::verify_auth(*r); },
      [&](DeviceStore& store) { return native::verify_auth_on(store, *r); });
  co_return to_value(verified, Value(true));
}

}  // namespace quillmere::private_link::internal
