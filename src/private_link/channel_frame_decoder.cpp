// ChannelFrame::deserialize: the strict reader of frames from the peer.

#include <concepts>
#include <cstdint>
#include <limits>

#include "src/private_link/channel_frame.hpp"
#include "src/private_link/channel_frame_fields.hpp"
#include "src/private_link/errors.hpp"

namespace quillmere::private_link {
namespace {

using frame_fields::Spec;
using Members = std::vector<base::JsonMember>;

// The frame's own object or array is the first level.
constexpr std::size_t kMaxDepth = 127;

tl::unexpected<base::Error> frame_fault(std::string detail) {
  return base::fail(errors::kInvalidFrame, std::move(detail));
}

std::string quoted(std::string_view key) {
  return "`" + std::string(key) + "`";
}

template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;

// Conversions of a value that is present and not null; false for the wrong JSON type or a
// number outside the field's range (or written with a fraction or exponent).
bool take(base::Json& value, std::string& out) {
  if (!value.is_string()) {
    return false;
  }
  out = std::move(value.get_ref<std::string&>());
  return true;
}

bool take(base::Json& value, bool& out) {
  if (!value.is_boolean()) {
    return false;
  }
  out = value.get<bool>();
  return true;
}

bool take(base::Json& value, base::Json& out) {
  out = std::move(value);
  return true;
}

template <std::unsigned_integral U>
bool take(base::Json& value, U& out) {
  const auto number = base::exact_u64(value);
  if (!number || *number > std::numeric_limits<U>::max()) {
    return false;
  }
  out = static_cast<U>(*number);
  return true;
}

// Applies the field's presence rule; `value` is null when the member is missing.
template <class M>
bool assign(base::Json* value, std::string_view key, M& out, std::string& fault) {
  if constexpr (std::is_same_v<M, base::Json>) {
    out = value != nullptr ? std::move(*value) : base::Json();
    return true;
  } else if constexpr (is_optional<M>) {
    if (value == nullptr || value->is_null()) {
      out.reset();
      return true;
    }
    if (take(*value, out.emplace())) {
      return true;
    }
  } else {
    if (value == nullptr || value->is_null()) {
      fault = "missing " + quoted(key);
      return false;
    }
    if (take(*value, out)) {
      return true;
    }
  }
  fault = "wrong type or range for " + quoted(key);
  return false;
}

// Points `found` at the value of the one member named `key` (null when there is none); false
// when the key occurs twice.
bool find_once(Members& members, std::string_view key, base::Json*& found, std::string& fault) {
  found = nullptr;
  for (auto& member : members) {
    if (member.key != key) {
      continue;
    }
    if (found != nullptr) {
      fault = "repeated " + quoted(key);
      return false;
    }
    found = &member.value;
  }
  return true;
}

// Members the variant does not have are never looked at, so they are skipped.
template <class T>
base::Result<ChannelFrame> read_object(Members& members) {
  T frame;
  std::string fault;
  const bool ok = std::apply(
      [&](const auto&... f) {
        base::Json* value = nullptr;
        return ((find_once(members, f.key, value, fault) &&
                 assign(value, f.key, frame.*f.member, fault)) &&
                ...);
      },
      Spec<T>::fields);
  if (!ok) {
    return frame_fault(fault);
  }
  return ChannelFrame{std::move(frame)};
}

base::Result<ChannelFrame> read_members(Members& members) {
  base::Json* type = nullptr;
  std::string fault;
  if (!find_once(members, "type", type, fault)) {
    return frame_fault(fault);
  }
  if (type == nullptr || !type->is_string()) {
    return frame_fault("missing or non-text `type`");
  }
  base::Result<ChannelFrame> frame = frame_fault("unknown `type`");
  frame_fields::with_variant_named(
      type->get_ref<const std::string&>(),
      [&]<class T>(std::type_identity<T>) { frame = read_object<T>(members); });
  return frame;
}

// ["<type>", field, field, ...] in declaration order; only a trailing defaulted JSON value
// ("params", "payload") may be left out.
template <class T>
base::Result<ChannelFrame> read_elements(base::Json::array_t& elements) {
  constexpr std::size_t count = frame_fields::field_count<T>;
  using Last = std::remove_cvref_t<decltype(T{}.*std::get<count - 1>(Spec<T>::fields).member)>;
  constexpr bool last_may_be_left_out = std::is_same_v<Last, base::Json>;
  const std::size_t given = elements.size() - 1;
  if (given != count && !(last_may_be_left_out && given == count - 1)) {
    return frame_fault("array form with " + std::to_string(given) + " fields");
  }
  T frame;
  std::string fault;
  const auto read_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (assign(I + 1 < elements.size() ? &elements[I + 1] : nullptr,
                   std::get<I>(Spec<T>::fields).key, frame.*std::get<I>(Spec<T>::fields).member,
                   fault) &&
            ...);
  };
  if (!read_all(std::make_index_sequence<count>{})) {
    return frame_fault(fault);
  }
  return ChannelFrame{std::move(frame)};
}

base::Result<ChannelFrame> read_array(base::Json::array_t& elements) {
  if (elements.empty() || !elements.front().is_string()) {
    return frame_fault("array form without a type");
  }
  base::Result<ChannelFrame> frame = frame_fault("unknown type in array form");
  frame_fields::with_variant_named(
      elements.front().get_ref<const std::string&>(),
      [&]<class T>(std::type_identity<T>) { frame = read_elements<T>(elements); });
  return frame;
}

}  // namespace

base::Result<ChannelFrame> ChannelFrame::deserialize(std::string_view text) {
  auto top = base::parse_json_top_level(
      text, {.max_depth = kMaxDepth, .max_bytes = std::numeric_limits<std::size_t>::max()});
  if (!top) {
    return frame_fault("json: " + top.error().code);
  }
  if (top->members) {
    return read_members(*top->members);
  }
  if (top->value.is_array()) {
    return read_array(top->value.get_ref<base::Json::array_t&>());
  }
  return frame_fault("neither an object nor an array");
}

}  // namespace quillmere::private_link
