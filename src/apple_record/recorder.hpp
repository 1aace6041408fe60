#pragma once
// Window recording to MP4: one recording at a time per process. Frames are captured on the
// main queue, paced on the serial queue "cn.quillmere.record.timer" and written on the serial
// queue "cn.quillmere.record.encode"; the file is published under its final name with its
// SHA-256 and size when the recording stops.
//
//   auto started = co_await start(options);   // status after the first frame
//   auto final = co_await stop("user");       // {"recording": false, "sha256", "bytes", ...}

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/apple_control/options.hpp"

namespace quillmere::apple_record {

// Engine thread. The status right after the first frame was written; "already_recording",
// "invalid_params" (output), the first capture's code, "timeout", "internal_error".
asio::awaitable<base::Result<base::Json>> start(apple_control::RecordOptions options);

// Engine thread. The final status; "not_recording", "timeout" (after 12 s for "user", 4 s for
// any other reason; the recording is then abandoned), or the recording's failure code.
asio::awaitable<base::Result<base::Json>> stop(std::string reason);

// Any thread. The live status, or {"recording": false} with "lastFinished"/"lastError".
base::Json status();

// Any thread. Changes the mode of the next frames unless the recording has a rect or a tag.
void set_mode(apple_control::CaptureMode mode);

// Runs `work` later on the encode queue.
void encode(std::function<void()> work);

}  // namespace quillmere::apple_record
