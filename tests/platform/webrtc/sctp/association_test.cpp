#include "platform/webrtc/sctp/association.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/platform/webrtc/sctp/pair.hpp"

namespace webrtc::sctp {
namespace {

using testing::lossy;
using testing::Pair;
using testing::pattern;
using testing::Side;

base::Bytes text(const std::string& s) {
  return base::Bytes(s.begin(), s.end());
}

// Writes and expects the message to be taken whole at once.
void send(Association& assoc, ChannelId id, MessageKind kind, const base::Bytes& data) {
  auto outcome = assoc.write(id, kind, data);
  ASSERT_TRUE(outcome) << outcome.error().code;
  ASSERT_EQ(*outcome, WriteOutcome::accepted);
}

TEST(Association, OpensChannelsBothWaysWithRoleParity) {
  Pair p;
  // Created before the DTLS role is known: the id is final, the stream id comes later.
  auto chat = p.a.assoc->create_channel({.label = "chat", .protocol = "v1"});
  ASSERT_TRUE(chat);
  EXPECT_FALSE(p.a.assoc->channel(*chat)->config.stream_id);
  ASSERT_TRUE(p.up());
  auto back = p.b.assoc->create_channel({.label = "back"});
  ASSERT_TRUE(back);

  ASSERT_TRUE(p.run_until([&] {
    return p.a.opened("chat") && p.b.opened("back") && p.a.opened("back") && p.b.opened("chat");
  }));
  EXPECT_EQ(p.a.opened("chat")->id, *chat);
  EXPECT_EQ(p.b.opened("back")->id, *back);
  EXPECT_EQ(p.b.opened("chat")->protocol, "v1");
  // RFC 8832 §6: DTLS client even, server odd.
  EXPECT_EQ(p.a.assoc->channel(*chat)->config.stream_id.value() % 2, 0);
  EXPECT_EQ(p.b.assoc->channel(*back)->config.stream_id.value() % 2, 1);
  EXPECT_EQ(p.a.assoc->channel(p.a.opened("back")->id)->config.stream_id,
            p.b.assoc->channel(*back)->config.stream_id);
  EXPECT_LE(p.a.largest_packet, 1100u);  // the default MTU, SCTP common header included
  EXPECT_LE(p.b.largest_packet, 1100u);
}

TEST(Association, CarriesTextBinaryAndEmptyMessages) {
  Pair p;
  auto chat = p.a.assoc->create_channel({.label = "chat"});
  ASSERT_TRUE(chat && p.up());
  ASSERT_TRUE(p.run_until([&] { return p.a.opened("chat") && p.b.opened("chat"); }));
  const ChannelId remote = p.b.opened("chat")->id;

  const struct {
    MessageKind kind;
    base::Bytes data;
  } messages[] = {
      {MessageKind::text, text("hello")},
      {MessageKind::binary, base::Bytes{0, 1, 2, 0xff}},
      {MessageKind::text, {}},
      {MessageKind::binary, {}},
      {MessageKind::binary, base::Bytes{0}},  // one zero byte is not an empty message
  };
  for (const auto& m : messages) {
    send(*p.a.assoc, *chat, m.kind, m.data);
  }
  ASSERT_TRUE(p.run_until([&] { return p.b.messages(remote).size() == std::size(messages); }));
  const auto got = p.b.messages(remote);
  for (std::size_t i = 0; i < std::size(messages); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, messages[i].kind);
    EXPECT_EQ(got[i].data, messages[i].data);
  }
  // And back on the peer's side of the same channel.
  send(*p.b.assoc, remote, MessageKind::text, text("reply"));
  ASSERT_TRUE(p.run_until([&] { return p.a.messages(*chat).size() == 1; }));
  EXPECT_EQ(p.a.messages(*chat)[0].data, text("reply"));
}

// Short retransmission timeouts, so that loss is repaired quickly on the real clock.
AssociationConfig quick_rto() {
  AssociationConfig c;
  c.rto_initial_ms = 60;
  c.rto_min_ms = 30;
  c.rto_max_ms = 240;
  return c;
}

TEST(Association, ReliableMessagesArriveOnceInOrderDespiteLossAndReordering) {
  Pair p(Pair::RealClock{}, quick_rto(), quick_rto());
  auto ordered = p.a.assoc->create_channel({.label = "ordered"});
  auto unordered = p.a.assoc->create_channel({.label = "unordered", .ordered = false});
  ASSERT_TRUE(ordered && unordered && p.up());
  ASSERT_TRUE(p.run_until([&] { return p.a.opened("ordered") && p.a.opened("unordered"); }));
  p.a.drop = lossy(15, 7);
  p.b.drop = lossy(15, 8);
  p.reorder = true;

  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    const base::Bytes body =
        pattern(100 + static_cast<std::size_t>(i) * 7, static_cast<std::uint8_t>(i));
    send(*p.a.assoc, *ordered, MessageKind::binary, body);
    send(*p.a.assoc, *unordered, MessageKind::binary, body);
  }
  const ChannelId rx_ordered = p.b.opened("ordered")->id;
  const ChannelId rx_unordered = p.b.opened("unordered")->id;
  ASSERT_TRUE(p.run_until(
      [&] {
        return p.b.messages(rx_ordered).size() >= kCount &&
               p.b.messages(rx_unordered).size() >= kCount;
      },
      std::chrono::minutes(1)))
      << p.b.messages(rx_ordered).size() << " and " << p.b.messages(rx_unordered).size();
  for (int i = 0; i < 20; ++i) {
    p.step();  // a duplicate would show up here
  }
  const auto in_order = p.b.messages(rx_ordered);
  ASSERT_EQ(in_order.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(in_order[i].data,
              pattern(100 + static_cast<std::size_t>(i) * 7, static_cast<std::uint8_t>(i)))
        << i;
  }
  std::multiset<std::size_t> sizes;
  for (const auto& m : p.b.messages(rx_unordered)) {
    sizes.insert(m.data.size());
  }
  ASSERT_EQ(sizes.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(sizes.count(100 + static_cast<std::size_t>(i) * 7), 1u);
  }
}

TEST(Association, UnorderedChannelWithoutRetransmissionLosesButNeverStalls) {
  Pair p(Pair::RealClock{}, quick_rto(), quick_rto());
  auto pointer = p.a.assoc->create_channel(
      {.label = "quillmere-pointer", .ordered = false, .max_retransmits = 0});
  auto control = p.a.assoc->create_channel({.label = "control"});
  ASSERT_TRUE(pointer && control && p.up());
  ASSERT_TRUE(p.run_until([&] {
    return p.b.opened("quillmere-pointer") && p.b.opened("control") &&
           p.a.opened("quillmere-pointer");
  }));
  const ChannelId rx_pointer = p.b.opened("quillmere-pointer")->id;
  const ChannelInfo remote_info = *p.b.assoc->channel(rx_pointer);
  EXPECT_FALSE(remote_info.config.ordered);
  EXPECT_EQ(remote_info.config.max_retransmits, std::optional<std::uint16_t>(0));

  p.b.drop = lossy(30, 3);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    base::Bytes packet = pattern(13, static_cast<std::uint8_t>(i));
    packet[0] = static_cast<std::uint8_t>(i);
    send(*p.a.assoc, *pointer, MessageKind::binary, packet);
    if (i % 20 == 0) {
      p.step();
    }
  }
  send(*p.a.assoc, *control, MessageKind::text, text("after"));
  ASSERT_TRUE(p.run_until([&] { return p.b.messages(p.b.opened("control")->id).size() == 1; },
                          std::chrono::seconds(30)));
  p.b.drop = nullptr;
  // Nothing held back waits for a retransmission: a fresh message arrives at once.
  base::Bytes last = pattern(13, 0);
  last[0] = 0xEE;
  send(*p.a.assoc, *pointer, MessageKind::binary, last);
  ASSERT_TRUE(p.run_until(
      [&] {
        auto got = p.b.messages(rx_pointer);
        return !got.empty() && got.back().data == last;
      },
      std::chrono::seconds(1)));

  std::set<std::uint8_t> seen;
  const auto got = p.b.messages(rx_pointer);
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_TRUE(seen.insert(got[i].data[0]).second) << "duplicate " << int(got[i].data[0]);
  }
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kCount));  // some were lost for good
  EXPECT_GT(seen.size(), static_cast<std::size_t>(kCount) / 3);
}

TEST(Association, LargeMessagesAndMaximumMessageSize) {
  AssociationConfig sender;
  sender.remote_max_message_size = 0;  // the sender ignores our limit, to test enforcement
  AssociationConfig receiver;
  receiver.max_message_size = 128 * 1024;
  receiver.remote_max_message_size = 128 * 1024;
  Pair p(sender, receiver);
  auto big = p.a.assoc->create_channel({.label = "big"});
  ASSERT_TRUE(big && p.up());
  ASSERT_TRUE(p.run_until([&] { return p.a.opened("big") && p.b.opened("big"); }));
  const ChannelId rx = p.b.opened("big")->id;
  ASSERT_TRUE(p.a.assoc->set_mtu(900));
  p.a.largest_packet = 0;
  EXPECT_EQ(p.a.assoc->set_mtu(511).error().code, "sctp_invalid_config");

  // Exactly at the limit: arrives whole, reassembled from many packets.
  const base::Bytes at_limit = pattern(128 * 1024, 5);
  send(*p.a.assoc, *big, MessageKind::binary, at_limit);
  ASSERT_TRUE(p.run_until([&] { return p.b.messages(rx).size() == 1; }));
  EXPECT_EQ(p.b.messages(rx)[0].data, at_limit);
  EXPECT_LE(p.a.largest_packet, 900u);

  // The receiver refuses to send above the peer's advertised maximum: a failure, not a retry.
  auto refused = p.b.assoc->write(rx, MessageKind::binary, pattern(128 * 1024 + 1, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "message_too_large");
  p.b.assoc->set_remote_max_message_size(0);
  auto whole_buffer = p.b.assoc->write(rx, MessageKind::binary, pattern(2 * 1024 * 1024, 1));
  ASSERT_FALSE(whole_buffer);
  EXPECT_EQ(whole_buffer.error().code, "message_too_large");

  // One byte over on receipt: dropped, and the channel closes on both sides with a reason.
  send(*p.a.assoc, *big, MessageKind::binary, pattern(128 * 1024 + 1, 6));
  ASSERT_TRUE(p.run_until(
      [&] { return p.b.count<ChannelClosed>() == 1 && p.a.count<ChannelClosed>() == 1; }));
  EXPECT_EQ(p.b.all<ChannelClosed>()[0].reason, "message_too_large");
  EXPECT_EQ(p.b.messages(rx).size(), 1u);
  EXPECT_EQ(p.a.all<ChannelClosed>()[0].id, *big);
}

TEST(Association, FullSendBufferRefusesWholeMessagesUntilThereIsRoom) {
  AssociationConfig small;
  small.send_buffer_size = 256 * 1024;
  Pair p(small, {});
  auto bulk = p.a.assoc->create_channel({.label = "bulk"});
  ASSERT_TRUE(bulk && p.up());
  ASSERT_TRUE(p.run_until([&] { return p.a.opened("bulk") && p.b.opened("bulk"); }));
  p.b.stalled = true;

  int accepted = 0;
  bool blocked = false;
  for (int i = 0; i < 100 && !blocked; ++i) {
    auto outcome = p.a.assoc->write(*bulk, MessageKind::binary,
                                    pattern(60 * 1024, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(outcome) << outcome.error().code;
    if (*outcome == WriteOutcome::would_block) {
      blocked = true;
    } else {
      ++accepted;
    }
    p.step();
  }
  ASSERT_TRUE(blocked);
  ASSERT_GT(accepted, 0);
  p.b.stalled = false;
  const ChannelId rx = p.b.opened("bulk")->id;
  ASSERT_TRUE(
      p.run_until([&] { return p.b.messages(rx).size() == static_cast<std::size_t>(accepted); }));
  const auto got = p.b.messages(rx);
  for (int i = 0; i < accepted; ++i) {
    ASSERT_EQ(got[i].data, pattern(60 * 1024, static_cast<std::uint8_t>(i))) << i;
  }
  // The refused message was not half-queued: sent again it arrives once, whole.
  const base::Bytes retry = pattern(60 * 1024, static_cast<std::uint8_t>(accepted));
  ASSERT_TRUE(p.run_until([&] {
    auto outcome = p.a.assoc->write(*bulk, MessageKind::binary, retry);
    return outcome && *outcome == WriteOutcome::accepted;
  }));
  ASSERT_TRUE(p.run_until(
      [&] { return p.b.messages(rx).size() == static_cast<std::size_t>(accepted) + 1; }));
  for (int i = 0; i < 20; ++i) {
    p.step();
  }
  EXPECT_EQ(p.b.messages(rx).size(), static_cast<std::size_t>(accepted) + 1);
  EXPECT_EQ(p.b.messages(rx).back().data, retry);
}

TEST(Association, ClosingAChannelResetsBothStreams) {
  Pair p;
  auto first = p.a.assoc->create_channel({.label = "first"});
  auto second = p.a.assoc->create_channel({.label = "second"});
  ASSERT_TRUE(first && second && p.up());
  ASSERT_TRUE(p.run_until(
      [&] { return p.b.opened("first") && p.b.opened("second") && p.a.opened("second"); }));
  const ChannelId rx_first = p.b.opened("first")->id;
  const ChannelId rx_second = p.b.opened("second")->id;

  // Local close: data already written still arrives before the reset.
  send(*p.a.assoc, *first, MessageKind::text, text("last words"));
  ASSERT_TRUE(p.a.assoc->close_channel(*first));
  auto closing = p.a.assoc->write(*first, MessageKind::text, text("too late"));
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().code, "channel_not_open");
  ASSERT_TRUE(p.run_until(
      [&] { return p.a.count<ChannelClosed>() == 1 && p.b.count<ChannelClosed>() == 1; }));
  EXPECT_EQ(p.b.messages(rx_first).size(), 1u);
  EXPECT_EQ(p.b.all<ChannelClosed>()[0].id, rx_first);
  EXPECT_EQ(p.a.all<ChannelClosed>()[0].id, *first);
  EXPECT_EQ(p.a.all<ChannelClosed>()[0].reason, "");
  EXPECT_FALSE(p.a.assoc->channel(*first));
  auto gone = p.a.assoc->write(*first, MessageKind::text, text("x"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "unknown_channel");

  // Peer-initiated close of the other channel; the first keeps working meanwhile.
  ASSERT_TRUE(p.b.assoc->close_channel(rx_second));
  ASSERT_TRUE(p.run_until(
      [&] { return p.a.count<ChannelClosed>() == 2 && p.b.count<ChannelClosed>() == 2; }));
  EXPECT_EQ(p.a.all<ChannelClosed>()[1].id, *second);

  // Closed stream ids are free again for a new channel, which gets a new id.
  auto again = p.a.assoc->create_channel({.label = "again"});
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
  ASSERT_TRUE(p.run_until([&] { return p.b.opened("again") && p.a.opened("again"); }));
  send(*p.a.assoc, *again, MessageKind::text, text("fresh"));
  ASSERT_TRUE(p.run_until([&] { return p.b.messages(p.b.opened("again")->id).size() == 1; }));
}

TEST(Association, ShutdownClosesChannelsThenTheAssociation) {
  Pair p;
  auto chat = p.a.assoc->create_channel({.label = "chat"});
  ASSERT_TRUE(chat && p.up());
  ASSERT_TRUE(p.run_until([&] { return p.a.opened("chat") && p.b.opened("chat"); }));
  send(*p.a.assoc, *chat, MessageKind::text, text("bye"));
  p.a.assoc->shutdown();
  ASSERT_TRUE(p.run_until(
      [&] { return p.a.count<AssociationClosed>() == 1 && p.b.count<AssociationClosed>() == 1; }));
  EXPECT_EQ(p.b.messages(p.b.opened("chat")->id).size(), 1u);  // queued data went first
  for (Side* side : {&p.a, &p.b}) {
    ASSERT_GE(side->events.size(), 2u);
    const auto& closed = std::get<ChannelClosed>(side->events[side->events.size() - 2]);
    EXPECT_EQ(closed.reason, "association_closed");
    EXPECT_EQ(std::get<AssociationClosed>(side->events.back()).reason, "shutdown");
    EXPECT_EQ(side->assoc->state(), AssociationState::closed);
    EXPECT_FALSE(side->assoc->poll_timeout());
  }
  auto late = p.a.assoc->create_channel({.label = "late"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "sctp_not_connected");
}

TEST(Association, LostPeerEndsTheAssociationOnTheFakeClock) {
  Pair p;
  auto chat = p.a.assoc->create_channel({.label = "chat"});
  ASSERT_TRUE(chat && p.up());
  ASSERT_TRUE(p.run_until([&] { return p.a.opened("chat").has_value(); }));
  p.b.drop = [](const base::Bytes&) { return true; };
  send(*p.a.assoc, *chat, MessageKind::text, text("into the void"));
  // Retransmissions back off to the 10 s RTO ceiling; the association gives up after them.
  ASSERT_TRUE(
      p.run_until([&] { return p.a.count<AssociationClosed>() == 1; }, std::chrono::minutes(5)));
  EXPECT_EQ(p.a.all<AssociationClosed>()[0].reason, "aborted");
  EXPECT_EQ(p.a.all<ChannelClosed>()[0].reason, "association_closed");
}

TEST(Association, PreNegotiatedChannelsSkipTheHandshake) {
  Pair p;
  auto a_side = p.a.assoc->create_channel({.label = "fixed", .negotiated = true, .stream_id = 7});
  auto b_side = p.b.assoc->create_channel({.label = "fixed", .negotiated = true, .stream_id = 7});
  ASSERT_TRUE(a_side && b_side && p.up());
  ASSERT_TRUE(p.run_until([&] { return p.a.opened("fixed") && p.b.opened("fixed"); }));
  send(*p.a.assoc, *a_side, MessageKind::text, text("direct"));
  ASSERT_TRUE(p.run_until([&] { return p.b.messages(*b_side).size() == 1; }));
  // Only the two fixed channels exist: no DCEP OPEN created a third.
  EXPECT_EQ(p.b.count<ChannelOpened>(), 1u);
}

TEST(Association, RefusesBadCallsWithDistinctCodes) {
  Pair p;
  const struct {
    const char* name;
    ChannelConfig config;
    const char* code;
  } bad[] = {
      {"both limits",
       {.label = "x", .max_retransmits = 1, .max_lifetime_ms = 10},
       "invalid_channel_config"},
      {"negotiated without id", {.label = "x", .negotiated = true}, "invalid_channel_config"},
      {"id without negotiation", {.label = "x", .stream_id = 3}, "invalid_channel_config"},
      {"id beyond the streams",
       {.label = "x", .negotiated = true, .stream_id = 5000},
       "invalid_channel_config"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto id = p.a.assoc->create_channel(c.config);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code, c.code);
  }
  ASSERT_TRUE(p.a.assoc->create_channel({.label = "x", .negotiated = true, .stream_id = 2}));
  auto taken = p.a.assoc->create_channel({.label = "y", .negotiated = true, .stream_id = 2});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "stream_id_in_use");

  auto early = p.a.assoc->create_channel({.label = "early"});
  ASSERT_TRUE(early);
  auto not_open = p.a.assoc->write(*early, MessageKind::text, text("x"));
  ASSERT_FALSE(not_open);
  EXPECT_EQ(not_open.error().code, "channel_not_open");
  auto unknown = p.a.assoc->write(999, MessageKind::text, text("x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "unknown_channel");
  EXPECT_EQ(p.a.assoc->close_channel(999).error().code, "unknown_channel");
  EXPECT_FALSE(p.a.assoc->poll_timeout());  // nothing to time before connect

  ASSERT_TRUE(p.a.assoc->connect(DtlsRole::client, p.now()));
  EXPECT_EQ(p.a.assoc->connect(DtlsRole::client, p.now()).error().code, "sctp_already_started");
  EXPECT_TRUE(p.a.assoc->poll_timeout());
}

TEST(Association, PacketsBeforeConnectAreKeptUntilThen) {
  Pair p;
  auto chat = p.a.assoc->create_channel({.label = "chat"});
  ASSERT_TRUE(chat);
  // The client's DTLS finished first; its INIT reaches the server before the server starts.
  ASSERT_TRUE(p.a.assoc->connect(DtlsRole::client, p.now()));
  while (auto packet = p.a.assoc->poll_transmit()) {
    p.b.assoc->handle_packet(*packet, p.now());
  }
  ASSERT_TRUE(p.b.assoc->connect(DtlsRole::server, p.now()));
  ASSERT_TRUE(p.run_until([&] { return p.b.opened("chat").has_value(); }));
}

}  // namespace
}  // namespace webrtc::sctp

namespace webrtc::sctp {
namespace {

// The library is process-wide: associations driven from different threads at once share it
// through one lock (run this under TSan too).
TEST(Association, IndependentAssociationsRunOnSeparateThreads) {
  constexpr int kThreads = 4;
  constexpr std::size_t kMessages = 100;
  std::vector<std::size_t> received(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &received] {
      Pair p{Pair::RealClock{}};
      auto chat = p.a.assoc->create_channel({.label = "chat"});
      if (!chat || !p.up() ||
          !p.run_until([&] { return p.a.opened("chat") && p.b.opened("chat"); })) {
        return;
      }
      for (std::size_t i = 0; i < kMessages; ++i) {
        send(*p.a.assoc, *chat, MessageKind::binary,
             pattern(500, static_cast<std::uint8_t>(t + i)));
      }
      const ChannelId rx = p.b.opened("chat")->id;
      p.run_until([&] { return p.b.messages(rx).size() == kMessages; });
      p.a.assoc->shutdown();
      p.run_until([&] { return p.b.count<AssociationClosed>() == 1; });
      received[t] = p.b.messages(rx).size();
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(received[t], kMessages) << "thread " << t;
  }
}

}  // namespace
}  // namespace webrtc::sctp
