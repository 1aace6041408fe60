#include "src/private_link/webrtc_actor/udp_batch.hpp"

#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <vector>

namespace quillmere::private_link::webrtc_actor {
namespace {

using asio::ip::udp;

TEST(UdpRuns, WhichDatagramsMayJoinARun) {
  struct Case {
    std::vector<std::size_t> run;
    std::size_t next;
    bool fits;
  };
  const std::vector<Case> cases = {
      {{}, 80, true},              // anything starts a run
      {{1150, 1150}, 1150, true},  // equal sizes
      {{1150, 1150}, 300, true},   // a smaller last one
      {{1150, 300}, 300, false},   // nothing after the smaller one
      {{300}, 1150, false},        // nothing larger than the first
      {{1150}, 0, false},          // an empty datagram would end the run unseen
      {std::vector<std::size_t>(55, 1150), 1150, true},
      {std::vector<std::size_t>(56, 1150), 1150, false},  // over the byte limit
      {std::vector<std::size_t>(63, 100), 100, true},
      {std::vector<std::size_t>(64, 100), 100, false},  // over the datagram limit
  };
  for (const auto& c : cases) {
    std::vector<base::Bytes> storage;
    std::vector<base::ByteView> run;
    for (std::size_t size : c.run) {
      storage.emplace_back(size, 1);
    }
    for (const auto& d : storage) {
      run.emplace_back(d);
    }
    const base::Bytes next(c.next, 1);
    EXPECT_EQ(fits_run(run, next), c.fits) << c.run.size() << " datagrams, next " << c.next;
  }
}

// Whether this kernel offers segmented sends at all (asked on a socket of its own).
bool kernel_segments() {
  asio::io_context io;
  udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int size = 1000;
  return ::setsockopt(probe.native_handle(), SOL_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// Each combination of sending (segmented or one by one) and receiving (runs or single
// datagrams) must deliver the same datagrams, in order, from the sender's address.
TEST(UdpRuns, ARunArrivesAsTheDatagramsThatWereSent) {
  for (const bool segmented_send : {true, false}) {
    for (const bool receive_runs : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "segmented " << segmented_send << ", runs " << receive_runs);
      asio::io_context io;
      udp::socket receiver(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      receiver.non_blocking(true);
      // A kernel without receive runs or segmented sends must deliver the same datagrams.
      if (receive_runs) {
        (void)enable_receive_runs(receiver.native_handle());
      }
      std::vector<base::Bytes> sent;
      for (int i = 0; i < 20; ++i) {
        sent.emplace_back(1150, static_cast<std::uint8_t>(i));
        sent.back()[0] = 0x17;
      }
      sent.emplace_back(300, 0xEE);
      std::vector<base::ByteView> run;
      for (const auto& d : sent) {
        ASSERT_TRUE(fits_run(run, d));
        run.emplace_back(d);
      }
      bool segmented = segmented_send;
      const SendOutcome outcome =
          send_run(sender.native_handle(), receiver.local_endpoint(), run, segmented);
      EXPECT_EQ(outcome.sent, run.size());
      EXPECT_FALSE(outcome.would_block);
      if (kernel_segments()) {
        EXPECT_EQ(segmented, segmented_send);  // the kernel took the segmented send
      }

      std::vector<base::Bytes> received;
      base::Bytes buffer(65536);
      while (received.size() < sent.size() && readable(receiver.native_handle())) {
        const ReadOutcome read = read_run(receiver.native_handle(), buffer,
                                          [&](const udp::endpoint& from, base::ByteView datagram) {
                                            EXPECT_EQ(from, sender.local_endpoint());
                                            received.emplace_back(datagram.begin(), datagram.end());
                                          });
        ASSERT_EQ(read, ReadOutcome::read);
      }
      EXPECT_EQ(received, sent);
      EXPECT_EQ(read_run(receiver.native_handle(), buffer,
                         [](const udp::endpoint&, base::ByteView) { FAIL(); }),
                ReadOutcome::empty);
    }
  }
}

}  // namespace
}  // namespace quillmere::private_link::webrtc_actor
