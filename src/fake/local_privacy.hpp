#pragma once
// The local privacy fake: plays the whole runtime for headless runs (component status and a
// held install, one scripted helper run answering JSON command lines, queued udsRequest
// answers, open streams, a text store). Its events go to local_privacy::EVENTS like the real
// ones. All state sits behind one mutex, held for every operation except a held install's
// wait.

#include <asio/awaitable.hpp>
#include <string_view>

#include "platform/framework/ui_set.hpp"

namespace quillmere::fake {

// The class's hook for every function but installComponent: records [method, request]
// (except "storage") and answers. Fails with the method's error code or "unknown_method".
[[nodiscard]] base::Result<base::Json> privacy(std::string_view method, const base::Json& request);

// installComponent's step: waits at the install gate when the component is held (without the
// lock), then answers privacy("installComponent", request). Fails "cancelled" when the gate
// is dropped. Engine thread.
asio::awaitable<base::Result<base::Json>> privacy_install(base::Json request);

class LocalPrivacy final : public framework::FakeBackend {
 public:
  void install() override;
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;
};

}  // namespace quillmere::fake
