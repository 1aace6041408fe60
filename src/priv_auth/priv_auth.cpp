#include "src/priv_auth/priv_auth.hpp"

#include "src/fake/priv_auth.hpp"
#include "src/fake/switch.hpp"
#include "src/priv_auth/approval.hpp"
#include "src/priv_auth/errors.hpp"

namespace quillmere::priv_auth {
namespace {

using framework::AsyncBody;
using framework::SystemServices;
using framework::Value;

constexpr const char* kClass = "PrivAuthNative";

// The forceRotate flag of ensureKey's options: {} / {"forceRotate": bool} or [bool].
base::Result<bool> read_options(const base::Json& options) {
  if (options.is_array()) {
    if (options.size() > 1 || (options.size() == 1 && !options[0].is_boolean())) {
      return base::fail(errors::kInvalidOptions);
    }
    return options.size() == 1 && options[0].get<bool>();
  }
  if (!options.is_object()) {
    return base::fail(errors::kInvalidOptions);
  }
  for (const auto& [key, value] : options.items()) {
    if (key != "forceRotate" || !value.is_boolean()) {
      return base::fail(errors::kInvalidOptions);
    }
  }
  return options.value("forceRotate", false);
}

base::Result<Value> to_value(base::Result<base::Json> json) {
  if (!json) {
    return base::fail(json.error());
  }
  return Value::from_json(*json);
}

// What differs between this platform, which has no key store, and the headless fake. The
// bodies below go through `backend()` and never test the switch.
struct Backend {
  // The key status; with a flag, only the fake can answer.
  base::Result<base::Json> (*read_key)(std::optional<bool> force_rotate);
  AsyncBody (*sign)(base::Json request);
};

namespace real {

base::Result<base::Json> read_key(std::optional<bool> force_rotate) {
  if (!force_rotate) {
    return unsupported();
  }
  return base::fail(errors::kSecureEnclaveUnavailable);
}

AsyncBody sign(base::Json) {
  co_return base::fail(errors::kSecureEnclaveUnavailable);
}

constexpr Backend kBackend{.read_key = read_key, .sign = sign};

}  // namespace real

namespace headless {

base::Result<base::Json> read_key(std::optional<bool> force_rotate) {
  return fake::priv_key(force_rotate);
}

AsyncBody sign(base::Json request) {
  co_return to_value(fake::priv_sign(request));
}

constexpr Backend kBackend{.read_key = read_key, .sign = sign};

}  // namespace headless

// Read on every call: a fake can be installed while the process runs.
const Backend& backend() {
  return fake::pick(real::kBackend, headless::kBackend);
}

base::Result<base::Json> read_key(std::optional<bool> force_rotate) {
  return backend().read_key(force_rotate);
}

AsyncBody status(SystemServices) {
  co_return to_value(read_key(std::nullopt));
}

AsyncBody ensure_key(SystemServices, base::Json options) {
  auto force_rotate = read_options(options);
  if (!force_rotate) {
    co_return base::fail(force_rotate.error());
  }
  co_return to_value(read_key(*force_rotate));
}

AsyncBody sign_approval(SystemServices, base::Json request) {
  auto signing = backend().sign(std::move(request));
  co_return co_await std::move(signing);
}

AsyncBody verify_fingerprint(SystemServices, std::string expected) {
  auto key = read_key(std::nullopt);
  if (!key) {
    co_return base::fail(key.error());
  }
  co_return to_value(verify(*key, expected));
}

}  // namespace

framework::ClassEntry priv_auth_class() {
  using framework::async_function;
  return {
      kClass,
      {async_function<>(kClass, "status", {}, status),
       async_function<base::Json>(kClass, "ensureKey", {"options"}, ensure_key),
       async_function<base::Json>(kClass, "signApproval", {"request"}, sign_approval),
       async_function<std::string>(kClass, "verifyFingerprint", {"expected"}, verify_fingerprint)}};
}

}  // namespace quillmere::priv_auth
