#pragma once
// The unit of conversation between the two peers of a private link: one JSON object per
// data-channel text message, tagged by its member "type".
//
// Each variant is a plain record whose field names are its JSON keys, declared in the order in
// which the encoder writes them. Presence follows the field's C++ type:
//   plain value     required: the decoder refuses it missing or null; always written
//   std::optional   optional: missing or null reads as absent; absent is left out, never null
//   base::Json      defaulted ("params", "payload"): missing reads as null; always written
// "result" of a Response is an optional JSON value, so a null "result" reads as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::private_link {

// First step of the handshake: the values over which channel authentication signs, and the
// signature.
struct AuthHello {
  std::uint8_t version = 0;
  std::string link_id;
  std::string project;
  std::string local_device_id;
  std::string remote_device_id;
  std::string local_dtls_fingerprint;
  std::string remote_dtls_fingerprint;
  std::string role;
  std::string nonce;
  std::string signature;
  friend bool operator==(const AuthHello&, const AuthHello&) = default;
};

struct AuthAck {
  std::uint8_t version = 0;
  std::string link_id;
  bool ok = false;
  std::optional<std::string> error;
  friend bool operator==(const AuthAck&, const AuthAck&) = default;
};

struct Request {
  std::uint8_t version = 0;
  std::string request_id;
  std::string operation;
  std::optional<std::string> conversation_id;
  std::optional<std::string> client_msg_id;
  base::Json params;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::uint8_t version = 0;
  std::string request_id;
  bool ok = false;
  std::optional<std::uint16_t> status;
  std::optional<std::string> code;
  std::optional<base::Json> result;
  std::optional<std::string> error;
  friend bool operator==(const Response&, const Response&) = default;
};

struct Event {
  std::uint8_t version = 0;
  std::uint64_t seq = 0;
  std::string event_type;
  std::optional<std::string> conversation_id;
  std::optional<std::string> request_id;
  base::Json payload;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Ack {
  std::uint8_t version = 0;
  std::uint64_t last_seq = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Cancel {
  std::uint8_t version = 0;
  std::string request_id;
  std::optional<std::string> reason;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};

// One piece of a larger message.
struct Chunk {
  std::uint8_t version = 0;
  std::string msg_id;
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  std::string data;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// A frame is a plain value that owns its texts and JSON values: `ChannelFrame{Request{...}}`.
struct ChannelFrame {
  using Body = std::variant<AuthHello, AuthAck, Request, Response, Event, Ack, Cancel, Chunk>;
  Body body;

  // The "type" value of the frame's variant, e.g. "auth_hello".
  std::string_view type_name() const;

  // Compact JSON text: "type" first, then the variant's members in declaration order, nested
  // objects with their keys in ascending byte order, no white space, only the escapes JSON
  // requires. Fails ("frame_encode_failed") only when a text or JSON value holds invalid UTF-8,
  // which no frame read by `deserialize` does. Pure; any thread.
  [[nodiscard]] base::Result<base::Bytes> serialize() const;

  // Reads one whole data-channel message. Accepts the object form with "type" anywhere (once)
  // and members the variant lacks skipped, and the array form ["request", 1, "id", ...] with
  // every field in declaration order (absent optionals as null, a trailing "params"/"payload"
  // may be left out). At most 127 levels of nesting, the frame's own level included; no size
  // limit. Fails with "invalid_frame" (the detail names the first fault) and no partial frame.
  // Pure; any thread.
  [[nodiscard]] static base::Result<ChannelFrame> deserialize(std::string_view text);

  friend bool operator==(const ChannelFrame&, const ChannelFrame&) = default;
};

}  // namespace quillmere::private_link
