#pragma once
// Error codes of src/private_link/webrtc_actor.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"
#include "src/private_link/errors.hpp"

namespace quillmere::private_link::webrtc_actor::errors {

using base::errors::kChannelNotOpen;
using quillmere::private_link::errors::kNoIceCandidates;
using quillmere::private_link::errors::kSessionClosed;
using quillmere::private_link::errors::kTurnRelayUnavailable;
inline constexpr base::ErrorCode kAcceptAnswerFailed{"accept_answer_failed"};
inline constexpr base::ErrorCode kAcceptOfferFailed{"accept_offer_failed"};
inline constexpr base::ErrorCode kInvalidRemoteAnswer{"invalid_remote_answer"};
inline constexpr base::ErrorCode kInvalidRemoteOffer{"invalid_remote_offer"};
inline constexpr base::ErrorCode kNoPendingOffer{"no_pending_offer"};
inline constexpr base::ErrorCode kNotAuthenticated{"not_authenticated"};
inline constexpr base::ErrorCode kOfferCreateFailed{"offer_create_failed"};
inline constexpr base::ErrorCode kVideoNotReady{"video_not_ready"};
inline constexpr base::ErrorCode kVideoWriteFailed{"video_write_failed"};

}  // namespace quillmere::private_link::webrtc_actor::errors
