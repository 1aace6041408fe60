#include "src/private_link/native/signing_ops.hpp"

#include "src/private_link/crypto.hpp"
#include "src/private_link/http_signature.hpp"

namespace quillmere::private_link::native {

base::Result<base::Json> sign_http_on(DeviceStore& store, const std::optional<ScopeKey>& scope,
                                      const SignHttpReq& req) {
  auto identity = store.load_signing_key_for(scope);
  if (!identity) {
    return base::fail(identity.error());
  }
  std::optional<std::string_view> nonce;
  if (req.nonce) {
    nonce = *req.nonce;
  }
  auto signed_headers =
      sign_http_request(identity->signing_key, identity->device_id, req.method, req.path,
                        req.authorization, req.body_utf8, req.created, nonce);
  if (!signed_headers) {
    return base::fail(signed_headers.error());
  }
  return base::Json{{"contentDigest", signed_headers->content_digest},
                    {"signatureInput", signed_headers->signature_input},
                    {"signature", signed_headers->signature},
                    {"keyId", signed_headers->key_id},
                    {"created", signed_headers->created},
                    {"nonce", signed_headers->nonce}};
}

base::Result<base::Json> sas_on(DeviceStore& store, const SasReq& req) {
  auto me = store.ensure_identity_for(req.scope);
  if (!me) {
    return base::fail(me.error());
  }
  const ScopeKey& s = req.scope;
  auto sas = compute_sas(s.enterprise, s.user, s.project, req.pair_id, me->device_id,
                         me->public_key, req.peer_device_id, req.peer_public_key);
  if (!sas) {
    return base::fail(sas.error());
  }
  return base::Json{{"sasCode", sas->code},
                    {"localFingerprint", sas->local_fingerprint},
                    {"peerFingerprint", sas->peer_fingerprint}};
}

base::Result<std::string> sign_auth_on(DeviceStore& store, const std::optional<ScopeKey>& scope,
                                       const SignChannelAuthReq& req) {
  auto identity = store.load_signing_key_for(scope);
  if (!identity) {
    return base::fail(identity.error());
  }
  return sign_channel_auth(identity->signing_key, req.link_id, req.project, identity->device_id,
                           req.remote_device_id, req.local_dtls_fingerprint,
                           req.remote_dtls_fingerprint, req.role, req.nonce);
}

base::Status verify_auth_on(DeviceStore& store, const VerifyChannelAuthReq& req) {
  auto me = store.load_signing_key_for(req.scope);
  if (!me) {
    return base::fail(me.error());
  }
  auto peer = store.get_trusted_peer(req.scope, req.peer_device_id, std::nullopt);
  if (!peer) {
    return base::fail(peer.error());
  }
  return verify_channel_auth(
      peer->peer_public_key, req.link_id, req.scope.project, req.peer_device_id, me->device_id,
      req.claimed_peer_dtls_fingerprint, req.claimed_self_dtls_fingerprint,
      req.observed_remote_dtls_fingerprint, req.actual_local_dtls_fingerprint, req.peer_role,
      req.nonce, req.signature);
}

}  // namespace quillmere::private_link::native
