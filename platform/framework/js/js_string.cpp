#include "platform/framework/js/js_string.hpp"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/utf8.hpp"

namespace framework::js {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

std::vector<JSChar> to_utf16(std::string_view utf8) {
  std::string repaired;
  if (!base::is_valid_utf8(utf8)) {
    repaired = base::replace_invalid_utf8(utf8);
    utf8 = repaired;
  }
  std::vector<JSChar> out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto c = base::decode_utf8_at(utf8, pos);
    if (!c) {
      // Unreachable after the repair above; keep going rather than loop forever.
      out.push_back(kReplacement);
      ++pos;
      continue;
    }
    if (*c < 0x10000) {
      out.push_back(static_cast<JSChar>(*c));
    } else {
      const char32_t v = *c - 0x10000;
      out.push_back(static_cast<JSChar>(0xD800 + (v >> 10)));
      out.push_back(static_cast<JSChar>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

bool is_high(JSChar c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low(JSChar c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Text shorter than this goes to the engine from a buffer on the stack.
constexpr std::size_t kShortText = 256;

}  // namespace

JsString::JsString(std::string_view utf8) {
  if (utf8.empty()) {
    // From a null character pointer the engine makes a null string, which it cannot use as a
    // property name; this gives the empty string.
    ref_ = JSStringCreateWithUTF8CString("");
    return;
  }
  if (utf8.find('\0') == std::string_view::npos && base::is_valid_utf8(utf8)) {
    // The common case: the engine decodes it itself and keeps ASCII text in 8-bit form, with
    // no UTF-16 copy on our side. It needs a C string.
    if (utf8.size() < kShortText) {
      char text[kShortText];
      std::memcpy(text, utf8.data(), utf8.size());
      text[utf8.size()] = '\0';
      ref_ = JSStringCreateWithUTF8CString(text);
    } else {
      ref_ = JSStringCreateWithUTF8CString(std::string(utf8).c_str());
    }
    return;
  }
  const std::vector<JSChar> units = to_utf16(utf8);
  ref_ = JSStringCreateWithCharacters(units.data(), units.size());
}

JsString::~JsString() {
  JSStringRelease(ref_);
}

JSStringRef property_name(std::string_view utf8) {
  // Names repeat (event fields, request fields); a bound keeps odd inputs from growing it.
  constexpr std::size_t kMaxNames = 4096;
  static auto* names = new std::unordered_map<std::string, JSStringRef>();
  if (auto it = names->find(std::string(utf8)); it != names->end()) {
    return it->second;
  }
  if (names->size() >= kMaxNames) {
    for (auto& [name, ref] : *names) {
      JSStringRelease(ref);
    }
    names->clear();
  }
  JsString made(utf8);
  JSStringRef ref = JSStringRetain(made);
  names->emplace(std::string(utf8), ref);
  return ref;
}

JSStringRef create_parse_source(std::string_view utf8) {
  thread_local std::vector<JSChar> units;
  units.resize(utf8.size());
  unsigned char seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    seen |= byte;
    units[i] = byte;
  }
  JSStringRef out = nullptr;
  if (seen < 0x80) {
    out = JSStringCreateWithCharacters(units.data(), units.size());
  } else {
    JsString text(utf8);
    out = JSStringRetain(text);
  }
  constexpr std::size_t kKeptUnits = 64 * 1024;
  if (units.capacity() > kKeptUnits) {
    std::vector<JSChar>().swap(units);  // a rare long text does not stay with the thread
  }
  return out;
}

std::string to_utf8(JSStringRef text) {
  std::string out;
  to_utf8(text, out);
  return out;
}

void to_utf8(JSStringRef text, std::string& out) {
  // Our own encoder: the engine's is slow on short texts and leaves lone surrogates for a
  // check afterwards. ASCII, the common case, is copied a unit a byte first.
  const std::size_t length = JSStringGetLength(text);
  const JSChar* units = JSStringGetCharactersPtr(text);
  out.resize(length);
  std::size_t i = 0;
  for (; i < length && units[i] < 0x80; ++i) {
    out[i] = static_cast<char>(units[i]);
  }
  out.resize(i);
  for (; i < length; ++i) {
    const JSChar u = units[i];
    if (is_high(u) && i + 1 < length && is_low(units[i + 1])) {
      base::append_utf8(
          out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      base::append_utf8(out, kReplacement);  // a lone surrogate has no UTF-8 form
    } else {
      base::append_utf8(out, u);
    }
  }
}

JSValueRef make_string_value(JSContextRef ctx, std::string_view utf8) {
  JsString s(utf8);
  return JSValueMakeString(ctx, s);
}

std::string value_to_utf8(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  JSStringRef s = JSValueToStringCopy(ctx, value, exception);
  if (s == nullptr) {
    return {};
  }
  std::string out = to_utf8(s);
  JSStringRelease(s);
  return out;
}

}  // namespace framework::js
