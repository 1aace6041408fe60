#pragma once
// The session's queue of business-channel writes: private-link text frames (with a reply) and
// remote-desktop frames (with a permit), written strictly in order, each with a deadline.
// Owned by the session actor task; nothing here is shared between threads except the remote
// state's flags, which are read with acquire ordering.
//
//   writes.push_back(PendingWrite::for_send_data(text, reply, now));
//   each loop pass: auto step = run_write_step(writes, writer, channel, open, state, now);
//   if (step.close_reason) close the session with it

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/webrtc/sctp/association.hpp"
#include "src/remote_desktop/session_state.hpp"

namespace quillmere::private_link::webrtc_io {

using Instant = std::chrono::steady_clock::time_point;
using ChannelId = webrtc::sctp::ChannelId;

// How long a private-link frame may wait for the stack before it fails.
inline constexpr std::chrono::seconds kSendDataDeadline{5};

struct PendingWrite {
  // Present for private-link frames only.
  std::optional<runtime::OneshotSender<base::Status>> reply;
  // The frame text, moved in from whichever command carried it.
  std::variant<std::string, base::Bytes> data;
  Instant deadline{};
  // Present exactly for remote-desktop writes; returned to the remote state when dropped.
  std::optional<runtime::Permit> permit;

  bool is_remote() const { return permit.has_value(); }
  base::ByteView bytes() const;

  // Answers the reply (success when `error` is empty; a reply nobody awaits is ignored), then
  // releases the data and the permit.
  void complete(std::optional<std::string_view> error) &&;
};

using WriteQueue = std::deque<PendingWrite>;

// Completes every queued write with `code`, in order; the queue is empty afterwards.
void fail_pending_writes(WriteQueue& writes, std::string_view code);

// True when some queued write is a remote-desktop write.
bool has_remote_write(const WriteQueue& writes);

// The stack as the write step sees it: is the channel known, and one whole text message.
class ChannelWriter {
 public:
  virtual ~ChannelWriter() = default;
  virtual bool has_channel(ChannelId id) const = 0;
  // accepted, would_block (no room for the whole message yet), or an error.
  [[nodiscard]] virtual base::Result<webrtc::sctp::WriteOutcome> write_text(
      ChannelId id, base::ByteView data) = 0;
};

enum class WriteProgress {
  idle,     // the queue was empty
  done,     // the head was written or failed and left the queue
  refused,  // the stack has no room for the head yet; it stays first
};

struct WriteStep {
  WriteProgress progress = WriteProgress::idle;
  // Set when a remote-desktop write failed: the session must close with this reason.
  std::optional<std::string> close_reason;
};

// Processes the head of the queue: authentication gate (remote-desktop writes), deadline,
// channel open, channel known, then one text write. Failure codes answered to the write:
// "not_authenticated", "backpressure_timeout", "channel_not_open", "channel_unavailable",
// "channel_write_failed".
WriteStep run_write_step(WriteQueue& writes, ChannelWriter& writer,
                         std::optional<ChannelId> channel, bool channel_open,
                         const remote_desktop::RemoteState& state, Instant now);

// The close reason of a session whose remote-desktop write failed with `code`.
std::string close_reason_for_write_failure(std::string_view code);

}  // namespace quillmere::private_link::webrtc_io
