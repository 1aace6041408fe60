#include "src/local_privacy/sse.hpp"

#include "src/local_privacy/errors.hpp"

namespace quillmere::local_privacy {

base::Result<bool> SseParser::line(std::string_view line, SseEvent& out) {
  if (line.empty()) {
    bool dispatched = !data_.empty();
    if (dispatched) {
      data_.pop_back();  // the line feed after the last data line
      out = SseEvent{last_id_, event_.empty() ? "message" : event_, std::move(data_)};
    }
    event_.clear();
    data_.clear();
    return dispatched;
  }
  auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
  }
  if (field == "event") {
    event_ = value;
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    if (data_.size() - 1 > kSseDataLimit) {
      return base::fail(errors::kTooLarge, "event data");
    }
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) {
      last_id_ = value;
    }
  }
  return false;
}

}  // namespace quillmere::local_privacy
