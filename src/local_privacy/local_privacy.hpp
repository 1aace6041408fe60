#pragma once
// `LocalPrivacyNative`: the class through which the page manages the local-privacy runtime
// component, drives its helper program and talks to the helper's Unix socket. Blocking work
// runs on one worker thread per call (background.hpp); headless runs answer from
// fake::LocalPrivacy after the bodies' own argument checks.

#include "platform/framework/function_table.hpp"
#include "src/fake/local_privacy.hpp"  // the class is registered beside its fake

namespace quillmere::local_privacy {

// The whole function table, in its documented order. Also tells the component runtime how to
// ask whether a helper runs, so activation waits for none.
framework::ClassEntry local_privacy_class();

// signEnvelope(payloadJson, keyHex): synchronous, no headless branch.
framework::FunctionEntry sign_envelope_function();

}  // namespace quillmere::local_privacy
