// The packet-path hook: what it does to a stream of packets, and that a seed repeats it.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "net/path.hpp"

using namespace tunnel::net;
using namespace std::chrono_literals;

namespace {

// Pushes packets 0..n-1 (one byte each) and returns what came out, in order.
std::vector<int> runPath(asio::io_context& io, std::optional<PathImpairment> impairment, int n) {
  std::vector<int> out;
  PacketPath path(io.get_executor(), impairment, 1,
                  [&](std::span<const std::uint8_t> p) { out.push_back(p[0]); });
  for (int i = 0; i < n; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(i);
    path.push(std::span(&b, 1));
  }
  io.run_for(200ms);  // held and delayed packets come out on timers
  io.restart();
  return out;
}

TEST(PacketPath, SameSeedSameDecisionsOtherSeedOthers) {
  asio::io_context io;
  const PathImpairment a{0.1, 0.1, 0.1, 42, 0ms};
  PathImpairment b = a;
  b.seed = 43;
  const auto first = runPath(io, a, 250);
  EXPECT_EQ(runPath(io, a, 250), first) << "a seed must repeat its run exactly";
  EXPECT_NE(runPath(io, b, 250), first);
}

TEST(PacketPath, ImpairmentsDoWhatTheySay) {
  asio::io_context io;
  const int n = 250;
  EXPECT_EQ(runPath(io, std::nullopt, n).size(), std::size_t(n));
  EXPECT_TRUE(runPath(io, PathImpairment{1.0, 0, 0, 1, 0ms}, n).empty()) << "loss 1 drops all";
  const auto doubled = runPath(io, PathImpairment{0, 0, 1.0, 1, 0ms}, n);
  EXPECT_EQ(doubled.size(), std::size_t(2 * n)) << "duplicate 1 sends each packet twice";
  auto reordered = runPath(io, PathImpairment{0, 0.5, 0, 1, 0ms}, n);
  EXPECT_EQ(reordered.size(), std::size_t(n)) << "reordering loses nothing";
  EXPECT_FALSE(std::is_sorted(reordered.begin(), reordered.end()));
  std::sort(reordered.begin(), reordered.end());
  EXPECT_EQ(std::unique(reordered.begin(), reordered.end()), reordered.end());
}

TEST(PacketPath, DelayHoldsEveryPacketInOrder) {
  asio::io_context io;
  std::vector<int> out;
  PacketPath path(io.get_executor(), PathImpairment{0, 0, 0, 1, 30ms}, 1,
                  [&](std::span<const std::uint8_t> p) { out.push_back(p[0]); });
  const auto start = std::chrono::steady_clock::now();
  for (std::uint8_t i = 0; i < 5; ++i)
    path.push(std::span(&i, 1));
  EXPECT_TRUE(out.empty());
  std::chrono::steady_clock::duration firstAfter{};
  while (out.size() < 5 && std::chrono::steady_clock::now() - start < 2s) {
    io.run_one_for(100ms);
    if (!out.empty() && firstAfter == firstAfter.zero())
      firstAfter = std::chrono::steady_clock::now() - start;
  }
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_GE(firstAfter, 30ms);
}

}  // namespace
