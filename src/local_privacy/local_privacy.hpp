#pragma once
// `LocalPrivacyNative`: the built parts of the class; the rest of its table is still unbuilt.

#include "platform/framework/function_table.hpp"

namespace quillmere::local_privacy {

// signEnvelope(payloadJson, keyHex): synchronous, no headless branch.
framework::FunctionEntry sign_envelope_function();

}  // namespace quillmere::local_privacy
