#include "src/private_link/ice_turn/resolve.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "src/private_link/ice_turn/errors.hpp"
#include "src/private_link/ice_turn/local_addresses.hpp"

namespace quillmere::private_link::ice_turn {
namespace {

SocketAddress addr(const char* text) {
  return *SocketAddress::parse(text);
}

TEST(ResolveSocketAddr, LiteralsNeedNoLookup) {
  EXPECT_EQ(*resolve_socket_addr_blocking("192.0.2.7", 3478), addr("192.0.2.7:3478"));
  EXPECT_EQ(*resolve_socket_addr_blocking("2001:db8::1", 5349), addr("[2001:db8::1]:5349"));
}

// Only names the machine answers itself (the hosts file): tests send nothing off loopback.
TEST(ResolveSocketAddr, SystemResolverAndFailures) {
  auto local = resolve_socket_addr_blocking("localhost", 3478);
  ASSERT_TRUE(local) << local.error().detail;
  EXPECT_TRUE(local->ip.is_loopback());
  EXPECT_EQ(local->port, 3478);
  EXPECT_EQ(resolve_socket_addr_blocking("", 1).error().code, errors::kResolveFailed);
  EXPECT_EQ(resolve_socket_addr_blocking(std::string_view("a\0b", 3), 1).error().code,
            errors::kResolveFailed);
}

// The suspending form hands the name to the blocking pool; a short name (held inside the string
// object itself) was once freed at a wrong address on the way. Failures are shown above.
TEST(ResolveSocketAddr, SuspendingLookUpOfANameAndALiteral) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    asio::io_context io;
    std::optional<base::Result<SocketAddress>> got;
    auto look_up = [](std::string host,
                      std::optional<base::Result<SocketAddress>>& out) -> asio::awaitable<void> {
      auto resolving = resolve_socket_addr(std::move(host), 3478);
      out.emplace(co_await std::move(resolving));
    };
    asio::co_spawn(io, look_up(host, got), asio::detached);
    io.run();
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE((*got)->ip.is_loopback());
    EXPECT_EQ((*got)->port, 3478);
  }
}

TEST(ResolveSocketAddr, FirstIpv4WinsOverEarlierIpv6) {
  EXPECT_EQ(
      *pick_resolved_address({addr("[2001:db8::1]:1"), addr("192.0.2.1:1"), addr("192.0.2.2:1")}),
      addr("192.0.2.1:1"));
  EXPECT_EQ(*pick_resolved_address({addr("[2001:db8::1]:1"), addr("[2001:db8::2]:1")}),
            addr("[2001:db8::1]:1"));
  EXPECT_EQ(pick_resolved_address({}).error().code, errors::kResolveFailed);
}

TEST(LocalAddresses, EndWithLoopbackOnce) {
  const IpAddress loopback = IpAddress::v4(127, 0, 0, 1);
  struct Case {
    const char* name;
    std::optional<IpAddress> route;
    std::vector<IpAddress> expected;
  };
  const Case cases[] = {
      {"route", IpAddress::v4(192, 168, 1, 5), {IpAddress::v4(192, 168, 1, 5), loopback}},
      {"no route", std::nullopt, {loopback}},
      {"unspecified", IpAddress::v4(0, 0, 0, 0), {loopback}},
      {"loopback route", IpAddress::v4(127, 0, 0, 1), {loopback}},
      {"other loopback", IpAddress::v4(127, 1, 2, 3), {loopback}},
      {"ipv6", IpAddress::parse("2001:db8::1"), {loopback}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_ipv4_list(c.route), c.expected);
  }
  // On this machine, whatever its routes.
  auto found = discover_local_ipv4s();
  ASSERT_FALSE(found.empty());
  ASSERT_LE(found.size(), 2u);
  EXPECT_EQ(found.back(), loopback);
  if (found.size() == 2) {
    EXPECT_FALSE(found[0].is_loopback());
    EXPECT_TRUE(found[0].is_v4());
  }
}

}  // namespace
}  // namespace quillmere::private_link::ice_turn
