#include "src/private_link/webrtc_io/pending_write.hpp"

#include <algorithm>

namespace quillmere::private_link::webrtc_io {
namespace {

std::optional<std::string_view> check_head(const PendingWrite& head,
                                           std::optional<ChannelId> channel, bool channel_open,
                                           const remote_desktop::RemoteState& state, Instant now) {
  if (head.is_remote() && (state.closed.load(std::memory_order_acquire) ||
                           !state.authenticated->load(std::memory_order_acquire))) {
    return "not_authenticated";
  }
  if (now >= head.deadline) {
    return "backpressure_timeout";
  }
  if (!channel || !channel_open) {
    return "channel_not_open";
  }
  return std::nullopt;
}

}  // namespace

base::ByteView PendingWrite::bytes() const {
  if (const auto* text = std::get_if<std::string>(&data)) {
    return base::as_bytes(*text);
  }
  return base::ByteView(std::get<base::Bytes>(data));
}

void PendingWrite::complete(std::optional<std::string_view> error) && {
  if (reply) {
    base::Status outcome;
    if (error) {
      outcome = base::fail(base::Error{std::string(*error)});
    }
    (void)std::move(*reply).send(std::move(outcome));
    reply.reset();
  }
  data = std::string();
  permit.reset();
}

void fail_pending_writes(WriteQueue& writes, std::string_view code) {
  WriteQueue taken;
  taken.swap(writes);
  for (auto& write : taken) {
    std::move(write).complete(code);
  }
}

bool has_remote_write(const WriteQueue& writes) {
  return std::any_of(writes.begin(), writes.end(),
                     [](const PendingWrite& w) { return w.is_remote(); });
}

WriteStep run_write_step(WriteQueue& writes, ChannelWriter& writer,
                         std::optional<ChannelId> channel, bool channel_open,
                         const remote_desktop::RemoteState& state, Instant now) {
  if (writes.empty()) {
    return {};
  }
  PendingWrite& head = writes.front();
  std::optional<std::string_view> failure = check_head(head, channel, channel_open, state, now);
  if (!failure && !writer.has_channel(*channel)) {
    failure = "channel_unavailable";
  }
  if (!failure) {
    auto written = writer.write_text(*channel, head.bytes());
    if (written && *written == webrtc::sctp::WriteOutcome::would_block) {
      return {WriteProgress::refused, std::nullopt};
    }
    if (!written) {
      failure = "channel_write_failed";
    }
  }
  PendingWrite done = std::move(head);
  writes.pop_front();
  WriteStep step{WriteProgress::done, std::nullopt};
  if (failure && done.is_remote()) {
    step.close_reason = close_reason_for_write_failure(*failure);
  }
  std::move(done).complete(failure);
  return step;
}

std::string close_reason_for_write_failure(std::string_view code) {
  if (code == "channel_write_failed") {
    return "remote_control_write_failed";
  }
  if (code == "channel_unavailable") {
    return "channel_not_open";
  }
  return std::string(code);
}

}  // namespace quillmere::private_link::webrtc_io
