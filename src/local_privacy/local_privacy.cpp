#include "src/local_privacy/local_privacy.hpp"

#include "src/local_privacy/envelope.hpp"

namespace quillmere::local_privacy {

framework::FunctionEntry sign_envelope_function() {
  return framework::sync_function<std::string, std::string>(
      "LocalPrivacyNative", "signEnvelope", {"payloadJson", "keyHex"},
      [](framework::CallHost&, std::string payload, std::string key) -> framework::BodyResult {
        auto code = sign_envelope(payload, key);
        if (!code) {
          return base::fail(code.error());
        }
        return framework::Value(std::move(*code));
      });
}

}  // namespace quillmere::local_privacy
