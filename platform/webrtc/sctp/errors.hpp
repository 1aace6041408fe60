#pragma once
// Error codes of the SCTP and data-channel layer. The detail text beside a code (library call,
// errno text) is for people only.

#include "platform/base/errors.hpp"

namespace webrtc::sctp::errors {

// DCEP parsing (RFC 8832 §5): distinct codes for each way a message can be malformed.
inline constexpr base::ErrorCode kDcepTooShort{
    "dcep_too_short"};  // fewer bytes than the fixed header or the declared lengths
inline constexpr base::ErrorCode kDcepTrailingBytes{
    "dcep_trailing_bytes"};  // bytes after the declared label and protocol
inline constexpr base::ErrorCode kDcepBadType{
    "dcep_bad_type"};  // message type is neither OPEN nor ACK
inline constexpr base::ErrorCode kDcepBadChannelType{
    "dcep_bad_channel_type"};                                    // unknown channel type byte
inline constexpr base::ErrorCode kDcepBadText{"dcep_bad_text"};  // label or protocol is not UTF-8
inline constexpr base::ErrorCode kDcepTooLong{"dcep_too_long"};  // message above the caller's limit

// Channel configuration and use.
inline constexpr base::ErrorCode kInvalidChannelConfig{
    "invalid_channel_config"};  // both reliability limits, or a bad pre-negotiated id
inline constexpr base::ErrorCode kStreamIdInUse{
    "stream_id_in_use"};  // a pre-negotiated id another channel holds
inline constexpr base::ErrorCode kTooManyChannels{
    "too_many_channels"};  // every stream id of our parity is taken
inline constexpr base::ErrorCode kUnknownChannel{
    "unknown_channel"};               // the id was never issued or the channel has closed
using base::errors::kChannelNotOpen;  // not yet open, or closing
inline constexpr base::ErrorCode kMessageTooLarge{
    "message_too_large"};  // above the peer's maximum message size or our send buffer
inline constexpr base::ErrorCode kWriteFailed{
    "sctp_write_failed"};  // the SCTP library refused the message for another reason

// Association.
inline constexpr base::ErrorCode kInvalidConfig{
    "sctp_invalid_config"};  // no streams, MTU below 512, no timer interval, RTO bounds out of
                             // order
inline constexpr base::ErrorCode kAlreadyStarted{"sctp_already_started"};  // connect() called twice
inline constexpr base::ErrorCode kNotConnected{
    "sctp_not_connected"};  // no association yet, or it has ended
inline constexpr base::ErrorCode kInitFailed{
    "sctp_init_failed"};  // the SCTP library refused to build the socket

}  // namespace webrtc::sctp::errors
