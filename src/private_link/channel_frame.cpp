#include "src/private_link/channel_frame.hpp"

#include <charconv>
#include <concepts>

#include "src/private_link/channel_frame_fields.hpp"
#include "src/private_link/errors.hpp"

namespace quillmere::private_link {
namespace {

using frame_fields::Spec;

// Writes `value` as compact JSON: objects in ascending byte order of their keys (the order
// base::Json keeps), only quote, reverse solidus and control characters escaped. The library
// throws for invalid UTF-8; that is the only way this fails.
bool append_json(std::string& out, const base::Json& value) {
  try {
    out += value.dump(-1, ' ', false, base::Json::error_handler_t::strict);
    return true;
  } catch (const base::Json::exception&) {
    return false;
  }
}

bool append_value(std::string& out, const std::string& text) {
  return append_json(out, base::Json(text));
}

bool append_value(std::string& out, bool flag) {
  out += flag ? "true" : "false";
  return true;
}

bool append_value(std::string& out, const base::Json& value) {
  return append_json(out, value);
}

template <std::unsigned_integral U>
bool append_value(std::string& out, U number) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  out.append(digits, end);
  return true;
}

template <class M>
bool append_member(std::string& out, std::string_view key, const M& value) {
  // Keys are fixed ASCII names that need no escaping.
  out += ",\"";
  out += key;
  out += "\":";
  return append_value(out, value);
}

template <class M>
bool append_member(std::string& out, std::string_view key, const std::optional<M>& value) {
  return !value || append_member(out, key, *value);
}

template <class T>
bool append_frame(std::string& out, const T& frame) {
  out += "{\"type\":\"";
  out += Spec<T>::name;
  out += '"';
  const bool ok = std::apply(
      [&](const auto&... f) { return (append_member(out, f.key, frame.*f.member) && ...); },
      Spec<T>::fields);
  out += '}';
  return ok;
}

}  // namespace

std::string_view ChannelFrame::type_name() const {
  return std::visit([](const auto& frame) { return Spec<std::decay_t<decltype(frame)>>::name; },
                    body);
}

base::Result<base::Bytes> ChannelFrame::serialize() const {
  std::string text;
  const bool ok = std::visit([&](const auto& frame) { return append_frame(text, frame); }, body);
  if (!ok) {
    return base::fail(errors::kFrameEncodeFailed, "text is not valid UTF-8");
  }
  return base::Bytes(text.begin(), text.end());
}

}  // namespace quillmere::private_link
