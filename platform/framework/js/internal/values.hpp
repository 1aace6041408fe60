#pragma once
// Small helpers shared by the runtime's source files. Engine thread only.

#include <JavaScriptCore/JavaScript.h>

namespace framework::js::internal {

inline JSValueRef undefined(JSContextRef ctx) {
  return JSValueMakeUndefined(ctx);
}

inline JSObjectRef as_object(JSContextRef ctx, JSValueRef v) {
  return JSValueIsObject(ctx, v) ? JSValueToObject(ctx, v, nullptr) : nullptr;
}

inline bool is_function(JSContextRef ctx, JSValueRef v) {
  JSObjectRef o = as_object(ctx, v);
  return o != nullptr && JSObjectIsFunction(ctx, o);
}

}  // namespace framework::js::internal
