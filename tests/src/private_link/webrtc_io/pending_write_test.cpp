// The business-channel write queue against a scripted channel, on a fake clock: order, refusal
// and retry, deadlines, the authentication gate, failure codes and the close reasons of failed
// remote-desktop writes.

#include "src/private_link/webrtc_io/pending_write.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace quillmere::private_link::webrtc_io {
namespace {

using namespace std::chrono_literals;
using webrtc::sctp::WriteOutcome;

// Takes a message whole while it fits into `room` bytes; records what it took.
struct ScriptedChannel : ChannelWriter {
  bool known = true;
  std::size_t room = 1 << 20;
  bool broken = false;
  std::vector<std::string> written;

  bool has_channel(ChannelId) const override { return known; }
  base::Result<WriteOutcome> write_text(ChannelId, base::ByteView data) override {
    if (broken) {
      return base::fail(base::Error{"sctp_write_failed"});
    }
    if (data.size() > room) {
      return WriteOutcome::would_block;
    }
    room -= data.size();
    written.emplace_back(base::as_text(data));
    return WriteOutcome::accepted;
  }
};

// One queue with its channel and remote state; a fresh one per table row.
struct QueueState {
  QueueState()
      : flag(std::make_shared<std::atomic<bool>>(true)),
        state(remote_desktop::RemoteState::create(flag)) {}

  // A private-link frame; its reply lands in `replies[text]`.
  void send_data(const std::string& text, Instant deadline) {
    auto [tx, rx] = runtime::oneshot<base::Status>();
    PendingWrite write;
    write.reply.emplace(std::move(tx));
    write.data = text;
    write.deadline = deadline;
    writes.push_back(std::move(write));
    replies.emplace(text, std::move(rx));
  }
  void remote_write(const std::string& text, Instant deadline) {
    auto permit = state->reliable_permits.try_acquire();
    ASSERT_TRUE(permit);
    PendingWrite write;
    write.data = base::Bytes(text.begin(), text.end());
    write.deadline = deadline;
    write.permit.emplace(std::move(*permit));
    writes.push_back(std::move(write));
  }
  WriteStep step(Instant at) {
    return run_write_step(writes, channel, ChannelId{1}, open, *state, at);
  }
  // "" for success, the code otherwise, "none" when no reply came.
  std::string reply_of(const std::string& text) {
    auto got = replies.at(text).try_recv();
    if (!got) {
      return "none";
    }
    return *got ? "" : got->error().code;
  }
  std::size_t free_permits() {
    std::vector<runtime::Permit> held;
    while (auto p = state->reliable_permits.try_acquire()) {
      held.push_back(std::move(*p));
    }
    return held.size();
  }

  Instant t0 = Instant{} + 1h;
  std::shared_ptr<std::atomic<bool>> flag;
  std::shared_ptr<remote_desktop::RemoteState> state;
  ScriptedChannel channel;
  bool open = true;
  WriteQueue writes;
  std::map<std::string, runtime::OneshotReceiver<base::Status>> replies;
};

struct Queue : ::testing::Test, QueueState {};

TEST_F(Queue, WritesInOrderAndAnswersEach) {
  send_data("a", t0 + 5s);
  remote_write("b", t0 + 5s);
  send_data("c", t0 + 5s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(step(t0).progress, WriteProgress::done);
  }
  EXPECT_EQ(step(t0).progress, WriteProgress::idle);
  EXPECT_EQ(channel.written, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(reply_of("a"), "");
  EXPECT_EQ(reply_of("c"), "");
  EXPECT_EQ(free_permits(), remote_desktop::RemoteState::kReliablePermits);
}

TEST_F(Queue, RefusedHeadBlocksTheRestUntilRoomOrDeadline) {
  send_data("large frame", t0 + 5s);
  send_data("x", t0 + 5s);
  channel.room = 3;
  EXPECT_EQ(step(t0 + 1s).progress, WriteProgress::refused);
  EXPECT_EQ(step(t0 + 2s).progress, WriteProgress::refused);
  EXPECT_TRUE(channel.written.empty());
  EXPECT_EQ(reply_of("large frame"), "none");
  channel.room = 100;
  EXPECT_EQ(step(t0 + 3s).progress, WriteProgress::done);
  EXPECT_EQ(channel.written, std::vector<std::string>{"large frame"});

  // A head that never fits fails at its deadline, and the frame behind it goes next.
  send_data("y", t0 + 10s);
  channel.room = 0;
  EXPECT_EQ(step(t0 + 4s).progress, WriteProgress::refused);
  EXPECT_EQ(step(t0 + 5s).progress, WriteProgress::done);
  EXPECT_EQ(reply_of("x"), "backpressure_timeout");
  channel.room = 100;
  EXPECT_EQ(step(t0 + 5s).progress, WriteProgress::done);
  EXPECT_EQ(reply_of("y"), "");
  EXPECT_EQ(channel.written, (std::vector<std::string>{"large frame", "y"}));
}

TEST_F(Queue, FailureCodesAndCloseReasons) {
  struct Case {
    const char* name;
    bool remote;
    std::function<void(QueueState&)> arrange;
    Instant at;
    const char* code;
    const char* close_reason;  // for a remote-desktop write
  };
  const Case cases[] = {
      {"deadline", false, [](QueueState&) {}, t0 + 5s, "backpressure_timeout", nullptr},
      {"closed channel", false, [](QueueState& q) { q.open = false; }, t0, "channel_not_open",
       nullptr},
      {"unknown channel", false, [](QueueState& q) { q.channel.known = false; }, t0,
       "channel_unavailable", nullptr},
      {"stack error", false, [](QueueState& q) { q.channel.broken = true; }, t0,
       "channel_write_failed", nullptr},
      {"rd deadline", true, [](QueueState&) {}, t0 + 6s, "backpressure_timeout",
       "backpressure_timeout"},
      {"rd not authenticated", true, [](QueueState& q) { q.flag->store(false); }, t0,
       "not_authenticated", "not_authenticated"},
      {"rd remote part ended", true, [](QueueState& q) { q.state->closed.store(true); }, t0,
       "not_authenticated", "not_authenticated"},
      {"rd closed channel", true, [](QueueState& q) { q.open = false; }, t0, "channel_not_open",
       "channel_not_open"},
      {"rd unknown channel", true, [](QueueState& q) { q.channel.known = false; }, t0,
       "channel_unavailable", "channel_not_open"},
      {"rd stack error", true, [](QueueState& q) { q.channel.broken = true; }, t0,
       "channel_write_failed", "remote_control_write_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueState q;
    c.arrange(q);
    if (c.remote) {
      q.remote_write("frame", q.t0 + 5s);
    } else {
      q.send_data("frame", q.t0 + 5s);
    }
    WriteStep s = q.step(c.at);
    EXPECT_EQ(s.progress, WriteProgress::done);
    EXPECT_TRUE(q.writes.empty());
    EXPECT_TRUE(q.channel.written.empty());
    if (c.remote) {
      ASSERT_TRUE(s.close_reason);
      EXPECT_EQ(*s.close_reason, c.close_reason);
      EXPECT_EQ(q.free_permits(), remote_desktop::RemoteState::kReliablePermits);
    } else {
      EXPECT_FALSE(s.close_reason);  // a failed private-link frame leaves the session running
      EXPECT_EQ(q.reply_of("frame"), c.code);
    }
  }
}

TEST_F(Queue, FailingEverythingAnswersAndReturnsPermits) {
  send_data("a", t0 + 5s);
  remote_write("b", t0 + 5s);
  send_data("c", t0 + 5s);
  EXPECT_TRUE(has_remote_write(writes));
  fail_pending_writes(writes, "closed");
  EXPECT_TRUE(writes.empty());
  EXPECT_FALSE(has_remote_write(writes));
  EXPECT_EQ(reply_of("a"), "closed");
  EXPECT_EQ(reply_of("c"), "closed");
  EXPECT_EQ(free_permits(), remote_desktop::RemoteState::kReliablePermits);
}

TEST_F(Queue, ReplyNobodyAwaitsIsIgnored) {
  send_data("a", t0 + 5s);
  replies.clear();
  EXPECT_EQ(step(t0).progress, WriteProgress::done);
  EXPECT_EQ(channel.written, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace quillmere::private_link::webrtc_io
