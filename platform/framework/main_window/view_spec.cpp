/*
 * Turns a description object into a ViewSpec, or into an error that names the offending member.
 * The kind is settled first, either from the object or from the view being updated, because it
 * decides which other members are accepted. Each remaining member is then checked against that
 * kind, converted by a reader for its type and stored in its optional field, so a field left empty
 * means the member was not given. The first failure ends the read and no partial result is
 * returned. Nothing is kept between calls except constant lookup tables.
 */
#include "platform/framework/main_window/view_spec.hpp"

#include <array>
#include <cmath>
#include <set>
#include <string_view>

#include "platform/base/hex.hpp"
#include "platform/framework/main_window/errors.hpp"

namespace framework::main_window {
namespace {

struct KindName {
  Kind kind;
  const char* name;
};

// Read in both directions: kind_of() turns a name into a kind and kind_name() does the reverse. A
// new kind needs a row here, a case in takes() and a place in the message of kind_of().
constexpr std::array<KindName, 8> kKinds{{{Kind::view, "view"},
                                          {Kind::text, "text"},
                                          {Kind::button, "button"},
                                          {Kind::text_field, "textField"},
                                          {Kind::secure_field, "secureField"},
                                          {Kind::checkbox, "checkbox"},
                                          {Kind::scroll, "scroll"},
                                          {Kind::web_view, "webView"}}};

// The member name goes between backquotes in front of the problem, so a missing kind reads
// "`kind`: is missing".
base::Error bad(std::string_view member, std::string_view problem) {
  return base::Error{errors::kInvalidSpec,
                     "`" + std::string(member) + "`: " + std::string(problem)};
}

// Which members beyond the common ones each kind takes.
bool takes(Kind kind, std::string_view member) {
  static const std::set<std::string_view> common{
      "kind", "parent", "frame", "fill", "identifier", "label", "enabled", "hidden", "background"};
  if (common.contains(member)) {
    return true;
  }
  // There is no default case, so a compiler can warn when a new kind is not handled here.
  switch (kind) {
    case Kind::text:
      return member == "text";
    case Kind::button:
      return member == "title" || member == "onPress";
    case Kind::text_field:
    case Kind::secure_field:
      return member == "value" || member == "onChange";
    case Kind::checkbox:
      return member == "title" || member == "checked" || member == "onPress" ||
             member == "onChange";
    case Kind::scroll:
      return member == "contentSize";
    case Kind::web_view:
      return member == "url" || member == "pageTitle";
    case Kind::view:
      return false;
  }
  return false;
}

// A member that is absent, not a number, NaN or infinite gives the same empty result, so rect()
// needs one check for each.
std::optional<double> number_member(const Value::Object& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->second.is_number() || !std::isfinite(it->second.as_number())) {
    return std::nullopt;
  }
  return it->second.as_number();
}

// Without `with_origin`, x and y are not looked at and stay 0, even when the object has them.
base::Result<SpecRect> rect(const Value& v, std::string_view member, bool with_origin) {
  const char* expected = with_origin ? "expected {x, y, width, height} with finite numbers"
                                     : "expected {width, height} with finite numbers";
  if (!v.is_object()) {
    return tl::unexpected(bad(member, expected));
  }
  const auto& o = v.as_object();
  SpecRect r;
  const auto w = number_member(o, "width");
  const auto h = number_member(o, "height");
  if (!w || !h) {
    return tl::unexpected(bad(member, expected));
  }
  if (with_origin) {
    const auto x = number_member(o, "x");
    const auto y = number_member(o, "y");
    if (!x || !y) {
      return tl::unexpected(bad(member, expected));
    }
    r.x = *x;
    r.y = *y;
  }
  // Zero sizes pass, and so do negative x and y; only a negative width or height is refused.
  if (*w < 0 || *h < 0) {
    return tl::unexpected(bad(member, "width and height must not be negative"));
  }
  r.width = *w;
  r.height = *h;
  return r;
}

base::Result<SpecColor> color(const Value& v) {
  const char* expected = "expected \"#rrggbb\" or \"#rrggbbaa\"";
  if (!v.is_string()) {
    return tl::unexpected(bad("background", expected));
  }
  const std::string& s = v.as_string();
  // Seven characters give three bytes and nine give four, so the loop below cannot run past the
  // four channels.
  if ((s.size() != 7 && s.size() != 9) || s[0] != '#') {
    return tl::unexpected(bad("background", expected));
  }
  const auto bytes = base::hex_decode(std::string_view(s).substr(1));
  if (!bytes) {
    return tl::unexpected(bad("background", expected));
  }
  // Alpha starts at 1 and is replaced only when a fourth byte is present: "#ff0000" becomes 1, 0,
  // 0, 1, while "#ff000080" ends with 128 / 255, about 0.5.
  std::array<double, 4> channels{0, 0, 0, 1};
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    channels[i] = (*bytes)[i] / 255.0;
  }
  return SpecColor{channels[0], channels[1], channels[2], channels[3]};
}

base::Result<Kind> kind_of(const Value& v) {
  if (v.is_string()) {
    for (const auto& k : kKinds) {
      if (v.as_string() == k.name) {
        return k.kind;
      }
    }
  }
  return tl::unexpected(bad("kind",
                            "expected one of view, text, button, textField, "
                            "secureField, checkbox, scroll, webView"));
}

// The type of the target field picks the check, and `out` is left as it was on failure. A field of
// another type needs its own branch: without one, the call would report success and store nothing.
template <class T>
base::Result<void> read(const Value& v, std::string_view member, std::optional<T>& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) {
      return tl::unexpected(bad(member, "expected a string"));
    }
    out = v.as_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) {
      return tl::unexpected(bad(member, "expected a boolean"));
    }
    out = v.as_bool();
  } else if constexpr (std::is_same_v<T, FunctionRef>) {
    if (!v.is_function()) {
      return tl::unexpected(bad(member, "expected a function"));
    }
    out = v.as_function();
  }
  return {};
}

// Converts one member and stores it in its field. It relies on parse_view_spec() having passed the
// key through takes(), because the last line treats a key that matched nothing earlier as a
// listener.
base::Result<void> member(ViewSpec& spec, std::string_view key, const Value& v) {
  if (key == "parent") {
    // A value that is not a number becomes -1 and fails the range check below.
    const double n = v.is_number() ? v.as_number() : -1;
    // Ids are whole numbers from 1 to the largest 32-bit value, so 0 and 2.5 are refused. The
    // negated form also catches NaN, for which each comparison is false. The check must come
    // before the cast, since converting an out-of-range double to an integer is undefined.
    if (!(n >= 1 && n <= 4294967295.0 && std::trunc(n) == n)) {
      return tl::unexpected(bad(key, "expected a view id"));
    }
    spec.parent = static_cast<std::uint32_t>(n);
    return {};
  }
  if (key == "frame" || key == "contentSize") {
    auto r = rect(v, key, key == "frame");
    if (!r) {
      return tl::unexpected(r.error());
    }
    (key == "frame" ? spec.frame : spec.content_size) = *r;
    return {};
  }
  if (key == "background") {
    auto c = color(v);
    if (!c) {
      return tl::unexpected(c.error());
    }
    spec.background = *c;
    return {};
  }
  // Pairs each member name with a pointer to its field, so a new text member needs a row here and
  // a mention in takes().
  static const std::array<std::pair<std::string_view, std::optional<std::string> ViewSpec::*>, 7>
      texts{{{"identifier", &ViewSpec::identifier},
             {"label", &ViewSpec::label},
             {"text", &ViewSpec::text},
             {"title", &ViewSpec::title},
             {"value", &ViewSpec::value},
             {"url", &ViewSpec::url},
             {"pageTitle", &ViewSpec::page_title}}};
  for (const auto& [name, field] : texts) {
    if (key == name) {
      return read(v, key, spec.*field);
    }
  }
  static const std::array<std::pair<std::string_view, std::optional<bool> ViewSpec::*>, 4> flags{
      {{"fill", &ViewSpec::fill},
       {"checked", &ViewSpec::checked},
       {"enabled", &ViewSpec::enabled},
       {"hidden", &ViewSpec::hidden}}};
  for (const auto& [name, field] : flags) {
    if (key == name) {
      return read(v, key, spec.*field);
    }
  }
  // Only onPress and onChange are left at this point, given what takes() lets through.
  return read(v, key, key == "onPress" ? spec.on_press : spec.on_change);
}

}  // namespace

const char* kind_name(Kind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) {
      return k.name;
    }
  }
  // Reached only for a value that has no row in the table.
  return "view";
}

base::Result<ViewSpec> parse_view_spec(const Value& value, std::optional<Kind> existing) {
  if (!value.is_object()) {
    return tl::unexpected(base::Error{errors::kInvalidSpec, "expected an object"});
  }
  const auto& object = value.as_object();
  ViewSpec spec;
  const auto kind_it = object.find("kind");
  if (existing) {
    // Mere presence is enough for refusal here, even with an undefined value, unlike the loop
    // below. When both members are given, the error names the kind.
    if (kind_it != object.end() || object.find("parent") != object.end()) {
      return tl::unexpected(bad(kind_it != object.end() ? "kind" : "parent",
                                "cannot change after the view was added"));
    }
    // Set for updates too, since the loop below reads the kind for its check and its message.
    spec.kind = existing;
  } else {
    if (kind_it == object.end()) {
      return tl::unexpected(bad("kind", "is missing"));
    }
    auto kind = kind_of(kind_it->second);
    if (!kind) {
      return tl::unexpected(kind.error());
    }
    spec.kind = *kind;
  }
  for (const auto& [key, v] : object) {
    // An undefined member counts as not given, so it is skipped even when the kind would not
    // accept it.
    if (key == "kind" || v.is_undefined()) {
      continue;
    }
    if (!takes(*spec.kind, key)) {
      return tl::unexpected(
          bad(key, std::string("is not a member of a ") + kind_name(*spec.kind) + " view"));
    }
    if (auto ok = member(spec, key, v); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  return spec;
}

}  // namespace framework::main_window
