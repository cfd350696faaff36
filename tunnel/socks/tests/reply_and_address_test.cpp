/*
 * Compares the pure wire helpers with literal bytes and texts: replies, address texts, destination
 * texts and the mapping from dial errors to reply codes. No socket or event loop takes part and
 * the tests share no state, so they can run in any order. Where several rows or codes are tried, a
 * loop feeds them through one expectation.
 */
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include "socks/socks.hpp"

namespace tunnel::socks {
namespace {

TEST(ReplyBytes, AreTenBytesWithZeroBoundAddressForEveryCode) {
  for (Reply rep : {Reply::Succeeded, Reply::HostUnreachable, Reply::ConnectionRefused,
                    Reply::CommandNotSupported, Reply::AddressTypeNotSupported}) {
    // The reply code lands in the second byte. Address type 1 in the fourth means four address
    // bytes and two port bytes follow: 4 + 4 + 2 = 10.
    const std::array<std::uint8_t, 10> want{5, static_cast<std::uint8_t>(rep), 0, 1, 0, 0, 0, 0, 0,
                                            0};
    EXPECT_EQ(replyBytes(rep), want) << "REP " << int(rep);
  }
}

TEST(Ipv6Text, FollowsRfc5952AndShowsMappedAddressesDotted) {
  struct Case {
    // High byte first, two bytes to a group: 0x0d, 0xb8 prints as "db8", without the leading zero.
    std::array<std::uint8_t, 16> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      // A single zero group is not shortened.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      // The longer run wins; of equal runs the first.
      {{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}, "1:0:0:2::3"},
      {{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}, "1::2:0:0:3:4"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x12, 0, 0, 0, 0}, "fe80::abcd:12:0:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, "192.0.2.7"},
      // IPv4-compatible (not mapped) stays an IPv6 text.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 7}, "::c000:207"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipv6Text(c.bytes), c.text);
  }
}

TEST(DestinationText, BracketsHostsWithAColon) {
  EXPECT_EQ(destinationText("10.64.0.1", 80), "10.64.0.1:80");
  EXPECT_EQ(destinationText("example.test", 65535), "example.test:65535");
  EXPECT_EQ(destinationText("2001:db8::1", 443), "[2001:db8::1]:443");
  // An empty host holds no colon, so it gets no brackets and the port still follows.
  EXPECT_EQ(destinationText("", 0), ":0");
  const std::array<std::uint8_t, 4> v4{255, 0, 10, 1};
  EXPECT_EQ(ipv4Text(v4), "255.0.10.1");
}

TEST(ReplyForDialError, OnlyTheDeadlineGivesHostUnreachable) {
  EXPECT_EQ(replyForDialError(make_error_code(asio::error::timed_out)), Reply::HostUnreachable);
  EXPECT_EQ(replyForDialError(make_error_code(asio::error::access_denied)), Reply::NotAllowed);
  EXPECT_EQ(replyForDialError(make_error_code(asio::error::no_buffer_space)),
            Reply::GeneralFailure);
  // Codes other than the three above fall through to REP 5, so a cancelled dial is not reported as
  // a timeout.
  for (std::error_code e : {make_error_code(asio::error::connection_refused),
                            make_error_code(asio::error::host_not_found),
                            make_error_code(asio::error::network_unreachable),
                            make_error_code(asio::error::operation_aborted)}) {
    EXPECT_EQ(replyForDialError(e), Reply::ConnectionRefused) << e.message();
  }
}

}  // namespace
}  // namespace tunnel::socks
