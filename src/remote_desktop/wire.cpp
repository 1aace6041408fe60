#include "src/remote_desktop/wire.hpp"

#include "platform/base/json.hpp"

namespace quillmere::remote_desktop::wire {

bool is_remote_frame(std::string_view text) {
  auto value = base::parse_json_strict(text);
  if (!value || !value->is_object()) {
    return false;
  }
  for (const char* key : {"operation", "event_type", "request_id"}) {
    auto it = value->find(key);
    if (it != value->end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (s.size() >= 7 && s.compare(0, 7, "remote.") == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace quillmere::remote_desktop::wire
