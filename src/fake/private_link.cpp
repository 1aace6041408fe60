#include "src/fake/private_link.hpp"

#include "src/fake/switch.hpp"
#include "src/private_link/native/fake_backend.hpp"

namespace quillmere::fake {

void PrivateLink::install() {
  ENABLED.store(true);
  private_link::fake_backend::STATE.reset();
}

base::Result<base::Json> PrivateLink::call(std::string_view method,
                                           const std::vector<base::Json>& args) {
  return private_link::fake_backend::fake_call(method, args);
}

}  // namespace quillmere::fake
