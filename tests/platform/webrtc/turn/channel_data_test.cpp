#include "platform/webrtc/turn/channel_data.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/stun/message.hpp"
#include "platform/webrtc/turn/errors.hpp"

namespace webrtc::turn {
namespace {

TEST(ChannelData, BuildsAndParsesWithAndWithoutPadding) {
  auto padded = make_channel_data(0x4001, base::as_bytes("abcde"), true);
  EXPECT_EQ(padded, (base::Bytes{0x40, 0x01, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
  auto plain = make_channel_data(0x4001, base::as_bytes("abcde"), false);
  EXPECT_EQ(plain.size(), 9u);
  for (const auto& bytes : {padded, plain}) {
    auto parsed = parse_channel_data(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->channel, 0x4001);
    EXPECT_EQ(base::as_text(parsed->data), "abcde");
  }
  for (std::size_t n = 0; n < plain.size(); ++n) {
    EXPECT_EQ(parse_channel_data(base::ByteView(plain).first(n)).error().code,
              errors::kBadChannelData)
        << n;
  }
  EXPECT_FALSE(is_channel_data(base::Bytes{0x00, 0x01}));
  EXPECT_FALSE(is_channel_data(base::Bytes{0x80, 0x01}));
}

TEST(StreamFramer, SplitsMixedMessagesWhateverTheChunking) {
  stun::TransactionId id{1};
  auto stun_message = stun::MessageBuilder(stun::method::kData, stun::MessageClass::indication, id)
                          .add(stun::attr::kData, base::as_bytes("xyz"))
                          .finish();
  auto channel = make_channel_data(0x4000, base::as_bytes("hello"), true);
  base::Bytes stream;
  for (const auto* part : {&stun_message, &channel, &stun_message, &channel}) {
    stream.insert(stream.end(), part->begin(), part->end());
  }
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    StreamFramer framer;
    std::vector<base::Bytes> out;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      ASSERT_TRUE(
          framer.push(base::ByteView(stream).subspan(pos, std::min(chunk, stream.size() - pos))));
      while (true) {
        auto next = framer.next();
        ASSERT_TRUE(next);
        if (!*next) {
          break;
        }
        out.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], stun_message);
    EXPECT_EQ(out[1], channel);
    EXPECT_EQ(out[3], channel);
  }
}

TEST(StreamFramer, BoundedAndStopsAtGarbage) {
  StreamFramer small(64);
  EXPECT_EQ(small.push(base::Bytes(65, 0)).error().code, errors::kStreamFraming);
  EXPECT_EQ(small.next().error().code, errors::kStreamFraming);  // stays failed

  StreamFramer announce(64);
  ASSERT_TRUE(announce.push(base::Bytes{0x40, 0x00, 0x01, 0x00}));  // 256 bytes announced
  EXPECT_EQ(announce.next().error().code, errors::kStreamFraming);

  StreamFramer garbage;
  ASSERT_TRUE(garbage.push(base::Bytes{0x80, 0, 0, 0}));
  EXPECT_EQ(garbage.next().error().code, errors::kStreamFraming);
}

}  // namespace
}  // namespace webrtc::turn
