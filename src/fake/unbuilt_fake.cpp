#include "src/fake/unbuilt_fake.hpp"

#include "src/fake/switch.hpp"

namespace quillmere::fake {

void UnbuiltFake::install() {
  if (sets_switch_) {
    ENABLED.store(true);
  }
}

base::Result<base::Json> UnbuiltFake::call(std::string_view, const std::vector<base::Json>&) {
  return base::fail(unknown_action_error_);
}

}  // namespace quillmere::fake
