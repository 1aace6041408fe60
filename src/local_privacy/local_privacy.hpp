#pragma once
// `LocalPrivacyNative`: the class through which the page manages the local-privacy runtime
// component, drives its helper program and talks to the helper's Unix socket. Blocking work
// runs on one worker thread per call (background.hpp); headless runs answer from
// fake::LocalPrivacy after the bodies' own argument checks.

#include <functional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/framework/function_table.hpp"
#include "src/fake/local_privacy.hpp"  // the class is registered beside its fake

namespace quillmere::local_privacy {

// The whole function table, in its documented order.
framework::ClassEntry local_privacy_class();

// signEnvelope(payloadJson, keyHex): synchronous, no headless branch.
framework::FunctionEntry sign_envelope_function();

// The component operations, supplied by the component runtime. Each runs on a worker thread
// with the data directory; unset members fail "not_implemented".
struct ComponentOps {
  std::function<base::Result<base::Json>(const std::string& data_dir)> status;
  std::function<base::Result<base::Json>(const std::string& data_dir)> check;
  std::function<base::Result<base::Json>(const std::string& data_dir)> install;
  std::function<void()> cancel;  // engine thread; must not block
};

// Replaces the component operations. Call before the class is used (not synchronised).
void set_component_ops(ComponentOps ops);

}  // namespace quillmere::local_privacy
