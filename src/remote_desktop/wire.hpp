#pragma once
// Telling remote-desktop frames apart from every other frame on the business data channel.

#include <string_view>

namespace quillmere::remote_desktop::wire {

// True when the text is a JSON object whose "operation", "event_type" or "request_id" (looked
// at in that order) is a string of at least 7 bytes beginning with "remote.". Only the top
// level counts; text that is not JSON is not a remote frame. Pure; any thread.
bool is_remote_frame(std::string_view text);

}  // namespace quillmere::remote_desktop::wire
