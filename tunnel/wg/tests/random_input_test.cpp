// Bounded random-input runs over what the device reads from outside: the "set" configuration
// text and WireGuard datagrams. Seeds come from the small corpus in data and from a live
// session; mutations are seeded, so a failure reproduces.

#include <gtest/gtest.h>

#include <random>

#include "base/testing/mutation.hpp"
#include "wg/message.hpp"
#include "wg/peer.hpp"
#include "wg/uapi.hpp"

namespace tunnel {
namespace {

using test_support::corpusLines;
using test_support::mutate;

// Takes two digits at a time, so "0a1f" gives 0x0a, 0x1f. The bound i + 1 < size drops an odd last
// digit, and std::stoi throws on a pair that does not start with a number.
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Fuzz, ConfigurationTextParser) {
  const std::string key(64, 'a');
  std::vector<std::string> pool = {
      "private_key=" + key + "\nlisten_port=51820\nreplace_peers=true\n",
      "public_key=" + key + "\npreshared_key=" + key + "\nendpoint=[2001:db8::1]:51820\n" +
          "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n" +
          "allowed_ip=::/0\nupdate_only=true\nremove=false\nprotocol_version=1\n",
  };
  std::mt19937 rng(99);
  for (int i = 0; i < 20000; ++i) {
    auto text = mutate(pool[i % pool.size()], rng, pool);
    auto parsed = wg::parseSetConfig(text);
    // Both outcomes are fine here; only a refusal has text to inspect. Searching for 20 digits
    // rather than all 64 also catches a partly quoted key.
    if (!parsed) {
      EXPECT_EQ(parsed.error().find(key.substr(0, 20)), std::string::npos) << "key echoed";
    }
  }
}

TEST(Fuzz, DatagramsIntoALiveSession) {
  using namespace wg;
  ASSERT_TRUE(cryptoInit());
  auto keyA = generatePrivateKey(), keyB = generatePrivateKey();
  std::vector<std::vector<std::uint8_t>> fromA, fromB;
  PeerHooks ha, hb;
  // The hooks capture the queues by reference, so fromA and fromB must outlive both peers.
  ha.sendDatagram = [&](std::vector<std::uint8_t>&& d) { fromA.push_back(std::move(d)); };
  hb.sendDatagram = [&](std::vector<std::uint8_t>&& d) { fromB.push_back(std::move(d)); };
  Peer a(keyA.copy(), publicKey(keyB), SecretKey(), ha);
  Peer b(keyB.copy(), publicKey(keyA), SecretKey(), hb);
  std::vector<std::uint8_t> src{127, 0, 0, 1, 0, 1};
  auto now = Clock::now();
  std::vector<std::uint8_t> packet(60, 0);
  // A minimal IPv4 header: version 4 with five header words, and a total length of 60 that matches
  // the vector's size.
  packet[0] = 0x45;
  packet[3] = 60;
  a.sendPacket(packet, now);
  std::vector<std::vector<std::uint8_t>> pool;
  // Carries datagrams back and forth until both queues settle. Each side's replies go to the other
  // queue, so the vector being iterated does not grow under the loop.
  for (int round = 0; round < 4; ++round) {
    for (auto& d : fromA) {
      pool.push_back(d);
      b.receive(d, src, now);
    }
    fromA.clear();
    for (auto& d : fromB) {
      pool.push_back(d);
      a.receive(d, src, now);
    }
    fromB.clear();
  }
  // Without a keypair the noise would never meet a live session, and the delivery check at the end
  // would mean nothing.
  ASSERT_TRUE(b.hasCurrentKeypair()) << "the live session did not come up";
  for (const auto& line : corpusLines(std::string(TEST_DATA_DIR) + "/messages.hex"))
    pool.push_back(unhex(line));

  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    auto d = mutate(pool[i % pool.size()], rng, pool);
    (void)parseMessage(d);
    auto r = b.receive(d, src, now);
    EXPECT_LE(r.packet.size(), d.size());
    // Replies to noise are dropped, so a's state stays untouched and the queue does not grow over
    // 20000 rounds.
    fromB.clear();
  }
  // The session still works after the noise.
  a.sendPacket(packet, now);
  bool delivered = false;
  // One non-empty packet is enough; after it, the short circuit skips the remaining datagrams.
  for (auto& d : fromA)
    delivered = delivered || !b.receive(d, src, now).packet.empty();
  EXPECT_TRUE(delivered) << "random datagrams broke the session";
}

}  // namespace
}  // namespace tunnel
