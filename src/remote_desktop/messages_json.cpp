#include "src/remote_desktop/messages_json.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "src/remote_desktop/errors.hpp"

namespace quillmere::remote_desktop {
namespace {

// One field of a message: its JSON key and the member that holds it.
template <class T, class V>
struct Field {
  const char* name;
  V T::*member;
};

template <class T>
struct Schema;

#define QM_SCHEMA(Type, kind_name, ...)                          \
  template <>                                                    \
  struct Schema<Type> {                                          \
    static constexpr std::string_view kind = kind_name;          \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

QM_SCHEMA(PointerMove, "pointer_move", Field<PointerMove, float>{"x", &PointerMove::x},
          Field<PointerMove, float>{"y", &PointerMove::y});
QM_SCHEMA(Button, "button", Field<Button, MouseButton>{"button", &Button::button},
          Field<Button, bool>{"down", &Button::down}, Field<Button, float>{"x", &Button::x},
          Field<Button, float>{"y", &Button::y});
QM_SCHEMA(Scroll, "scroll", Field<Scroll, float>{"dx", &Scroll::dx},
          Field<Scroll, float>{"dy", &Scroll::dy},
          Field<Scroll, bool>{"precise", &Scroll::precise});
QM_SCHEMA(Key, "key", Field<Key, std::uint16_t>{"keycode", &Key::keycode},
          Field<Key, bool>{"down", &Key::down},
          Field<Key, std::uint32_t>{"modifiers", &Key::modifiers});
QM_SCHEMA(Text, "text", Field<Text, std::string>{"text", &Text::text});
QM_SCHEMA(ReleaseAll, "release_all", );
QM_SCHEMA(Start, "start", Field<Start, bool>{"view_only", &Start::view_only});
QM_SCHEMA(ListDisplays, "list_displays", );
QM_SCHEMA(SelectDisplay, "select_display",
          Field<SelectDisplay, std::uint32_t>{"id", &SelectDisplay::id});
QM_SCHEMA(SetViewOnly, "set_view_only",
          Field<SetViewOnly, bool>{"view_only", &SetViewOnly::view_only});
QM_SCHEMA(Paused, "paused", Field<Paused, std::string>{"reason", &Paused::reason});
QM_SCHEMA(Resumed, "resumed", );
QM_SCHEMA(End, "end", Field<End, std::string>{"reason", &End::reason});

#undef QM_SCHEMA

// A display entry is a plain record: fields only, no "kind".
template <>
struct Schema<DisplayInfo> {
  static constexpr auto fields =
      std::make_tuple(Field<DisplayInfo, std::uint32_t>{"id", &DisplayInfo::id},
                      Field<DisplayInfo, std::string>{"name", &DisplayInfo::name},
                      Field<DisplayInfo, std::uint32_t>{"width", &DisplayInfo::width},
                      Field<DisplayInfo, std::uint32_t>{"height", &DisplayInfo::height},
                      Field<DisplayInfo, float>{"scale", &DisplayInfo::scale},
                      Field<DisplayInfo, bool>{"primary", &DisplayInfo::primary});
};

constexpr std::array<std::string_view, 3> kButtonNames = {"left", "right", "middle"};

base::Json write_value(float v) {
  if (!std::isfinite(v)) {
    return nullptr;
  }
  return static_cast<double>(v);
}
base::Json write_value(bool v) {
  return v;
}
base::Json write_value(std::uint16_t v) {
  return v;
}
base::Json write_value(std::uint32_t v) {
  return v;
}
base::Json write_value(const std::string& v) {
  return v;
}
base::Json write_value(MouseButton v) {
  return std::string(button_name(v));
}

template <class T>
void write_fields(const T& message, base::Json& object) {
  std::apply([&](const auto&... f) { ((object[f.name] = write_value(message.*(f.member))), ...); },
             Schema<T>::fields);
}

template <class Variant>
base::Json write_tagged(const Variant& message) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        base::Json object = base::Json::object();
        object["kind"] = std::string(Schema<T>::kind);
        write_fields(m, object);
        return object;
      },
      message);
}

// Round to nearest as IEEE 754 does, also beyond the float range where a plain cast is
// undefined: from FLT_MAX plus half an ulp (2^103) on, the nearest value is infinity.
float nearest_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::isnan(d) || std::fabs(d) <= kMax) {
    return static_cast<float>(d);
  }
  const float inf = std::numeric_limits<float>::infinity();
  const float magnitude = std::fabs(d) >= kOverflow ? inf : std::numeric_limits<float>::max();
  return d < 0 ? -magnitude : magnitude;
}

bool read_value(const base::Json& v, float& out) {
  if (v.is_number_unsigned()) {
    out = static_cast<float>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<float>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    out = nearest_float(v.get<double>());
  } else {
    return false;
  }
  return true;
}
bool read_value(const base::Json& v, bool& out) {
  if (!v.is_boolean()) {
    return false;
  }
  out = v.get<bool>();
  return true;
}
bool read_value(const base::Json& v, std::uint16_t& out) {
  auto n = base::exact_u64(v);
  if (!n || *n > std::numeric_limits<std::uint16_t>::max()) {
    return false;
  }
  out = static_cast<std::uint16_t>(*n);
  return true;
}
bool read_value(const base::Json& v, std::uint32_t& out) {
  auto n = base::exact_u32(v);
  if (!n) {
    return false;
  }
  out = *n;
  return true;
}
bool read_value(const base::Json& v, std::string& out) {
  if (!v.is_string()) {
    return false;
  }
  out = v.get<std::string>();
  return true;
}
bool button_from_name(const std::string& name, MouseButton& out) {
  for (std::size_t i = 0; i < kButtonNames.size(); ++i) {
    if (name == kButtonNames[i]) {
      out = static_cast<MouseButton>(i);
      return true;
    }
  }
  return false;
}
bool read_value(const base::Json& v, MouseButton& out) {
  if (v.is_string()) {
    return button_from_name(v.get_ref<const std::string&>(), out);
  }
  // The externally tagged form of a unit variant: {"left": null}.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    return button_from_name(v.begin().key(), out);
  }
  return false;
}

// Reads the fields of T from an object by key, or from an array starting at element `first`
// (the array must hold exactly the fields after that).
template <class T>
base::Result<T> read_fields(const base::Json& value, std::size_t first) {
  constexpr std::size_t count = std::tuple_size_v<decltype(Schema<T>::fields)>;
  if (value.is_array() && value.size() != first + count) {
    return base::fail(errors::kInvalidMessage, "array of the wrong length");
  }
  T message{};
  std::string fault;
  std::size_t index = first;
  auto read_one = [&](const auto& f) {
    if (!fault.empty()) {
      return;
    }
    const base::Json* field = nullptr;
    if (value.is_array()) {
      field = &value[index++];
    } else if (auto it = value.find(f.name); it != value.end()) {
      field = &*it;
    }
    if (field == nullptr) {
      fault = std::string("missing field ") + f.name;
    } else if (!read_value(*field, message.*(f.member))) {
      fault = std::string("bad field ") + f.name;
    }
  };
  std::apply([&](const auto&... f) { (read_one(f), ...); }, Schema<T>::fields);
  if (!fault.empty()) {
    return base::fail(errors::kInvalidMessage, fault);
  }
  return message;
}

template <class Variant, std::size_t I = 0>
base::Result<Variant> read_variant(std::string_view kind, const base::Json& value,
                                   std::size_t first) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return base::fail(errors::kInvalidMessage, "unknown kind");
  } else {
    using T = std::variant_alternative_t<I, Variant>;
    if (kind != Schema<T>::kind) {
      return read_variant<Variant, I + 1>(kind, value, first);
    }
    auto message = read_fields<T>(value, first);
    if (!message) {
      return base::fail(std::move(message.error()));
    }
    return Variant{std::in_place_index<I>, std::move(*message)};
  }
}

template <class Variant>
base::Result<Variant> read_tagged(const base::Json& value) {
  const base::Json* kind = nullptr;
  std::size_t first = 0;
  if (value.is_object()) {
    auto it = value.find("kind");
    kind = it == value.end() ? nullptr : &*it;
  } else if (value.is_array() && !value.empty()) {
    kind = &value[0];
    first = 1;
  } else {
    return base::fail(errors::kInvalidMessage, "not an object or array");
  }
  if (kind == nullptr || !kind->is_string()) {
    return base::fail(errors::kInvalidMessage, "kind missing or not a string");
  }
  return read_variant<Variant>(kind->get_ref<const std::string&>(), value, first);
}

}  // namespace

std::string_view button_name(MouseButton button) {
  return kButtonNames.at(static_cast<std::size_t>(button));
}

base::Json to_json(const InputEvent& event) {
  return write_tagged(event);
}
base::Json to_json(const RemoteControl& control) {
  return write_tagged(control);
}

base::Json to_json(const DisplayInfo& display) {
  base::Json object = base::Json::object();
  write_fields(display, object);
  return object;
}

base::Result<InputEvent> input_event_from_json(const base::Json& value) {
  return read_tagged<InputEvent>(value);
}

base::Result<RemoteControl> remote_control_from_json(const base::Json& value) {
  return read_tagged<RemoteControl>(value);
}

base::Result<DisplayInfo> display_info_from_json(const base::Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return base::fail(errors::kInvalidMessage, "not an object or array");
  }
  return read_fields<DisplayInfo>(value, 0);
}

}  // namespace quillmere::remote_desktop
