#pragma once
// Private to the frame codec: each variant's "type" name and its members in wire order, so that
// the encoder, the object reader and the array reader walk one list.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/private_link/channel_frame.hpp"

namespace quillmere::private_link::frame_fields {

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T>
struct Spec;

template <>
struct Spec<AuthHello> {
  static constexpr std::string_view name = "auth_hello";
  static constexpr auto fields = std::tuple{
      field("version", &AuthHello::version),
      field("link_id", &AuthHello::link_id),
      field("project", &AuthHello::project),
      field("local_device_id", &AuthHello::local_device_id),
      field("remote_device_id", &AuthHello::remote_device_id),
      field("local_dtls_fingerprint", &AuthHello::local_dtls_fingerprint),
      field("remote_dtls_fingerprint", &AuthHello::remote_dtls_fingerprint),
      field("role", &AuthHello::role),
      field("nonce", &AuthHello::nonce),
      field("signature", &AuthHello::signature),
  };
};

template <>
struct Spec<AuthAck> {
  static constexpr std::string_view name = "auth_ack";
  static constexpr auto fields = std::tuple{
      field("version", &AuthAck::version),
      field("link_id", &AuthAck::link_id),
      field("ok", &AuthAck::ok),
      field("error", &AuthAck::error),
  };
};

template <>
struct Spec<Request> {
  static constexpr std::string_view name = "request";
  static constexpr auto fields = std::tuple{
      field("version", &Request::version),
      field("request_id", &Request::request_id),
      field("operation", &Request::operation),
      field("conversation_id", &Request::conversation_id),
      field("client_msg_id", &Request::client_msg_id),
      field("params", &Request::params),
  };
};

template <>
struct Spec<Response> {
  static constexpr std::string_view name = "response";
  static constexpr auto fields = std::tuple{
      field("version", &Response::version), field("request_id", &Response::request_id),
      field("ok", &Response::ok),           field("status", &Response::status),
      field("code", &Response::code),       field("result", &Response::result),
      field("error", &Response::error),
  };
};

template <>
struct Spec<Event> {
  static constexpr std::string_view name = "event";
  static constexpr auto fields = std::tuple{
      field("version", &Event::version),       field("seq", &Event::seq),
      field("event_type", &Event::event_type), field("conversation_id", &Event::conversation_id),
      field("request_id", &Event::request_id), field("payload", &Event::payload),
  };
};

template <>
struct Spec<Ack> {
  static constexpr std::string_view name = "ack";
  static constexpr auto fields = std::tuple{
      field("version", &Ack::version),
      field("last_seq", &Ack::last_seq),
  };
};

template <>
struct Spec<Cancel> {
  static constexpr std::string_view name = "cancel";
  static constexpr auto fields = std::tuple{
      field("version", &Cancel::version),
      field("request_id", &Cancel::request_id),
      field("reason", &Cancel::reason),
  };
};

template <>
struct Spec<Chunk> {
  static constexpr std::string_view name = "chunk";
  static constexpr auto fields = std::tuple{
      field("version", &Chunk::version), field("msg_id", &Chunk::msg_id),
      field("index", &Chunk::index),     field("total", &Chunk::total),
      field("data", &Chunk::data),
  };
};

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(Spec<T>::fields)>;

// Calls `visit(std::type_identity<T>{})` for the variant named `name`; false when none is.
template <class Visit>
bool with_variant_named(std::string_view name, Visit&& visit) {
  const auto try_each = [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto try_one = [&]<class T>(std::type_identity<T> type) {
      if (Spec<T>::name != name) {
        return false;
      }
      visit(type);
      return true;
    };
    return (try_one(std::type_identity<std::variant_alternative_t<I, ChannelFrame::Body>>{}) ||
            ...);
  };
  return try_each(std::make_index_sequence<std::variant_size_v<ChannelFrame::Body>>{});
}

}  // namespace quillmere::private_link::frame_fields
