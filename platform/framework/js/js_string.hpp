#pragma once
// Text between UTF-8 (native side) and JavaScript's UTF-16 strings. Neither direction fails:
// invalid UTF-8 and lone surrogates both become U+FFFD, and embedded NUL characters survive.

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <string_view>

namespace framework::js {

// Owns one reference to a JSStringRef.
class JsString {
 public:
  explicit JsString(std::string_view utf8);
  JsString(const JsString&) = delete;
  JsString& operator=(const JsString&) = delete;
  ~JsString();

  JSStringRef get() const { return ref_; }
  operator JSStringRef() const { return ref_; }

 private:
  JSStringRef ref_;
};

// A property name for `utf8`, kept for reuse: the engine then finds the name it made the first
// time instead of building and looking it up anew. The reference stays owned by the cache.
// Engine thread only.
JSStringRef property_name(std::string_view utf8);

// A string the engine reads once and drops (a JSON text to parse); the caller releases it.
// ASCII text is widened here, far quicker than the engine's own decoder does it.
JSStringRef create_parse_source(std::string_view utf8);

std::string to_utf8(JSStringRef text);
// The same into `out`, whose storage is reused.
void to_utf8(JSStringRef text, std::string& out);

// A JavaScript string value from UTF-8 text.
JSValueRef make_string_value(JSContextRef ctx, std::string_view utf8);

// ToString of any value as UTF-8; on a throwing conversion sets `*exception` and returns "".
std::string value_to_utf8(JSContextRef ctx, JSValueRef value, JSValueRef* exception);

}  // namespace framework::js
