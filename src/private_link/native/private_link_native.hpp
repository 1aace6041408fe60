#pragma once
// `PrivateLinkNative`: the private link's JavaScript class. Nineteen functions in three groups:
//
//   identity and trust   ensureIdentity, trustPeer, getTrustedPeer, listTrustedPeers,
//                        revokePeer, revokeSelf
//   signing              signHttpRequest, computeSas, signChannelAuth, verifyChannelAuth
//   sessions             createSession, createOffer, acceptOffer, acceptAnswer, sendData,
//                        setSessionAuthenticated, closeSession, getSessionStats, onEvent
//
// The identity, trust and signing calls decode their request record first ("invalid_request",
// or "invalid_scope" for the optional scope of ensureIdentity and revokeSelf), then read the
// fake switch: headless runs answer from the in-memory backend, production builds a device
// store over the platform vault afresh for each call, so nothing is kept between calls. The
// session calls reach live sessions through private_link::SESSIONS; their events arrive on
// private_link::EVENTS, where onEvent registers listeners. Every body runs on the engine
// thread; only the session calls wait (for the session actor's replies), never blocking.

#include "platform/framework/function_table.hpp"

namespace quillmere::private_link {

framework::ClassEntry private_link_class();

}  // namespace quillmere::private_link
