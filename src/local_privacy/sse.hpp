#pragma once
// The field rules of a server-sent event stream (WHATWG HTML, "Interpreting an event
// stream"), fed one line at a time. Lines end at line feeds only; the caller strips CR/LF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quillmere::local_privacy {

inline constexpr std::size_t kSseLineLimit = 8388608;   // including the line feed
inline constexpr std::size_t kSseDataLimit = 16777215;  // without the line feed just added

struct SseEvent {
  std::string id;     // the last event identifier; empty when none was set
  std::string event;  // "message" when the event named no type
  std::string data;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
 public:
  // One line. An empty line dispatches the gathered event, if it has data, into `out` and
  // answers true. Fails "too_large" when the gathered data passes kSseDataLimit.
  [[nodiscard]] base::Result<bool> line(std::string_view line, SseEvent& out);

 private:
  std::string event_;
  std::string data_;
  std::string last_id_;  // persists for the life of the stream
};

}  // namespace quillmere::local_privacy
