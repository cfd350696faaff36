// Two of our peers against each other with time under the test's control: handshake in both
// roles, transport, replay, key confirmation, cookies and the protocol timers.

#include <gtest/gtest.h>

#include "wg/message.hpp"
#include "wg/peer.hpp"

namespace tunnel::wg {
namespace {

using namespace std::chrono_literals;

// Only the version byte and the total length are real header fields; all other bytes hold the
// fill. The length is big-endian: a payload of 1400 gives 1420, stored as 5 and 0x8c. The receiver
// needs it to cut off padding.
std::vector<std::uint8_t> ipv4Packet(std::size_t payload, std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>((20 + payload) >> 8);
  p[3] = static_cast<std::uint8_t>(20 + payload);
  return p;
}

// The type is the first byte, so the datagram must not be empty.
MessageType typeOf(const std::vector<std::uint8_t>& d) {
  return static_cast<MessageType>(d[0]);
}

// One peer with its surroundings. Datagrams wait in the outbox until a test passes them on, which
// lets it lose, copy or alter them; delivered holds the inner packets that came out.
struct Side {
  SecretKey key = generatePrivateKey();
  std::vector<std::vector<std::uint8_t>> outbox;
  std::vector<std::vector<std::uint8_t>> delivered;
  std::unique_ptr<Peer> peer;
};

class PeerPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cryptoInit());
    make(a, b);
    make(b, a);
  }
  // The hooks keep a reference to self, so a Side must stay at its address once it has been made.
  // Calling this again replaces the peer but keeps the key and both lists.
  void make(Side& self, Side& other) {
    PeerHooks hooks;
    hooks.sendDatagram = [&self](std::vector<std::uint8_t>&& d) {
      self.outbox.push_back(std::move(d));
    };
    // Wall time follows the test's clock, so moving now also makes the timestamps in later
    // initiations newer.
    hooks.wallClock = [this] { return wall + (now - start); };
    // Without jitter timers fall due at exact moments, which the checks one millisecond before a
    // limit depend on.
    hooks.jitter = [] { return Clock::duration(0); };
    hooks.datagramBuffer = buffers;
    self.peer = std::make_unique<Peer>(self.key.copy(), publicKey(other.key), SecretKey(), hooks);
  }
  // Delivers everything `from` sent to `to`, returns how many datagrams went.
  std::size_t pass(Side& from, Side& to) {
    // Takes the whole batch first, so that the datagrams are held here while the other side
    // handles them. A moved-from vector has no promised content, hence the clear.
    auto batch = std::move(from.outbox);
    from.outbox.clear();
    for (auto& d : batch) {
      auto r = to.peer->receive(d, source, now);
      if (!r.packet.empty())
        to.delivered.emplace_back(r.packet.begin(), r.packet.end());
    }
    return batch.size();
  }
  void exchange() {
    // The order in which the two calls run is not fixed by the language. That does no harm, as the
    // loop goes on until a round in which neither side had anything to send.
    while (pass(a, b) + pass(b, a) > 0) {
    }
  }
  // Time jumps in one step and each peer ticks once, at the end. Tests that want to see what a
  // send does by itself change now directly, without a tick.
  void advance(Clock::duration d) {
    now += d;
    a.peer->tick(now);
    b.peer->tick(now);
  }
  // Makes a the initiator. The packet that triggers it also reaches b, so b.delivered holds one
  // entry afterwards, which tests must clear or count.
  void handshake() {
    a.peer->sendPacket(ipv4Packet(10), now);
    exchange();
  }

  Side a, b;
  std::function<std::vector<std::uint8_t>()> buffers;  // for peers made after it is set
  Clock::time_point start = Clock::time_point(1000h);
  Clock::time_point now = start;
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::from_time_t(1'700'000'000);
  std::vector<std::uint8_t> source{10, 0, 0, 1, 0xca, 0x6c};
};

TEST_F(PeerPair, HandshakeCarriesQueuedPacketAndBothDirectionsFlow) {
  auto packet = ipv4Packet(100);
  a.peer->sendPacket(packet, now);
  ASSERT_EQ(a.outbox.size(), 1u);
  EXPECT_EQ(typeOf(a.outbox[0]), MessageType::Initiation);
  EXPECT_EQ(a.outbox[0].size(), kInitiationSize);
  // Only one direction is passed, to stop at the point where b has answered but has seen no data
  // yet.
  pass(a, b);
  ASSERT_EQ(b.outbox.size(), 1u);
  EXPECT_EQ(b.outbox[0].size(), kResponseSize);
  EXPECT_FALSE(b.peer->lastHandshake()) << "responder is confirmed only by the first data";
  exchange();
  ASSERT_EQ(b.delivered.size(), 1u) << "queued packet must follow the handshake";
  EXPECT_EQ(b.delivered[0], packet);
  ASSERT_TRUE(a.peer->lastHandshake());
  ASSERT_TRUE(b.peer->lastHandshake());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*a.peer->lastHandshake()), 1'700'000'000);

  auto back = ipv4Packet(33);
  b.peer->sendPacket(back, now);
  ASSERT_EQ(b.outbox.size(), 1u);
  EXPECT_EQ(typeOf(b.outbox[0]), MessageType::Transport);
  // A payload of 33 makes a packet of 53 bytes, which is padded to 64 before sealing.
  EXPECT_EQ((b.outbox[0].size() - kTransportMinSize) % 16, 0u) << "payload padded to 16";
  pass(b, a);
  ASSERT_EQ(a.delivered.size(), 1u);
  EXPECT_EQ(a.delivered[0], back) << "padding must be trimmed to the IP length";
  EXPECT_EQ(a.peer->txBytes(), b.peer->rxBytes());
  EXPECT_EQ(b.peer->txBytes(), a.peer->rxBytes());
}

TEST_F(PeerPair, ReusedDatagramBuffersLeaveNothingOfTheirOldBytes) {
  // Buffers as the UDP side hands them back: longer than needed and full of an old datagram.
  buffers = [] { return std::vector<std::uint8_t>(2000, 0x5a); };
  // The hooks copy the buffer function when a peer is made, so a has to be made again to pick it
  // up. No message has been exchanged yet, so b notices nothing.
  make(a, b);
  handshake();
  ASSERT_EQ(b.delivered.size(), 1u);
  // A packet whose header claims its padded length lets the receiver see the padding.
  auto shortOfPadding = ipv4Packet(33);
  // The packet has 53 bytes and is padded to 64. By claiming 64 it makes the receiver hand up the
  // 11 padding bytes instead of trimming them.
  shortOfPadding[3] = 64;
  auto full = ipv4Packet(1400);
  for (const auto& packet : {shortOfPadding, full, shortOfPadding}) {
    a.peer->sendPacket(packet, now);
    ASSERT_EQ(a.outbox.size(), 1u);
    // 1420 is not a multiple of 16, and rounding up would give 1424. The full packet is
    // nevertheless expected at 1420, so padding must not push a packet past that size.
    EXPECT_EQ(a.outbox[0].size(), kTransportMinSize + (packet == full ? 1420u : 64u));
    pass(a, b);
  }
  // The first is the handshake's own packet, so the short ones are at 1 and 3 and the full one at
  // 2.
  ASSERT_EQ(b.delivered.size(), 4u);
  for (std::size_t i : {1u, 3u}) {
    ASSERT_EQ(b.delivered[i].size(), 64u);
    EXPECT_TRUE(
        std::equal(b.delivered[i].begin(), b.delivered[i].begin() + 53, shortOfPadding.begin()));
    EXPECT_EQ(std::vector<std::uint8_t>(b.delivered[i].begin() + 53, b.delivered[i].end()),
              std::vector<std::uint8_t>(11, 0))
        << "padding must be zeros";
  }
  EXPECT_EQ(b.delivered[2], full);
}

TEST_F(PeerPair, KeepalivesAndReplaysAreNeverPassedUp) {
  handshake();
  b.delivered.clear();
  a.peer->sendKeepalive(now);
  ASSERT_EQ(a.outbox.size(), 1u);
  EXPECT_EQ(a.outbox[0].size(), kTransportMinSize) << "keepalive is an empty transport message";
  auto keepalive = a.outbox[0];
  auto rxBefore = b.peer->rxBytes();
  pass(a, b);
  EXPECT_TRUE(b.delivered.empty());
  // An empty message counts as received traffic even though nothing is handed up.
  EXPECT_GT(b.peer->rxBytes(), rxBefore);

  a.peer->sendPacket(ipv4Packet(5), now);
  // Copied before pass empties the outbox; the same bytes are presented again below.
  auto data = a.outbox[0];
  pass(a, b);
  EXPECT_EQ(b.delivered.size(), 1u);
  auto replayed = b.peer->receive(data, source, now);
  EXPECT_FALSE(replayed.authenticated) << "a replayed counter must be dropped";
  auto forged = data;
  forged.back() ^= 1;
  forged[8] = 200;  // a fresh counter with a bad tag must not move the window
  EXPECT_FALSE(b.peer->receive(forged, source, now).authenticated);
}

TEST_F(PeerPair, PacketsThatAreNotIpAreDropped) {
  handshake();
  b.delivered.clear();
  auto shortHeader = ipv4Packet(30);
  shortHeader[2] = 0;
  // 12 is less than the 20 bytes of the smallest IPv4 header.
  shortHeader[3] = 12;  // claims less than its own header
  auto longer = ipv4Packet(30);
  // The packet has 50 bytes and is padded to at most 64, so a length of 200 reaches beyond what
  // was decrypted.
  longer[3] = 200;  // claims more than was sent
  auto notIp = ipv4Packet(30);
  // The high four bits are the IP version; 2 is neither 4 nor 6.
  notIp[0] = 0x25;
  for (const auto& p : {shortHeader, longer, notIp})
    a.peer->sendPacket(p, now);
  pass(a, b);
  EXPECT_TRUE(b.delivered.empty()) << "a malformed inner packet must not be passed up";
}

TEST_F(PeerPair, ResponderWaitsForKeyConfirmationBeforeSending) {
  // A keepalive without a session starts a handshake and leaves no data of a's waiting, so the
  // packet that later arrives at a can only be b's.
  a.peer->sendKeepalive(now);
  pass(a, b);  // b holds the new keypair as "next" and has answered
  ASSERT_EQ(b.outbox.size(), 1u);
  auto early = ipv4Packet(8, 0x11);
  b.peer->sendPacket(early, now);
  // Starts at 1 because entry 0 is the response. b may add a handshake message of its own, but no
  // data.
  for (std::size_t i = 1; i < b.outbox.size(); ++i) {
    EXPECT_NE(typeOf(b.outbox[i]), MessageType::Transport) << "unconfirmed keypair used";
  }
  b.outbox.resize(1);  // only the response travels
  exchange();          // a's response handling, then a's first packet confirms b's keypair
  ASSERT_EQ(a.delivered.size(), 1u) << "queued packet must leave once confirmed";
  EXPECT_EQ(a.delivered[0], early);
}

TEST_F(PeerPair, KeysAreZeroedAfterThreeTimesRejectAfterTime) {
  handshake();
  // One second short of the limit the keys are still held, though they are far too old to encrypt
  // with. At the limit itself they must be gone.
  advance(3 * kRejectAfterTime - 1s);
  EXPECT_TRUE(a.peer->hasCurrentKeypair());
  advance(1s);
  EXPECT_FALSE(a.peer->hasCurrentKeypair()) << "stale keys must be erased";
  EXPECT_FALSE(b.peer->hasCurrentKeypair());
}

TEST_F(PeerPair, ResponderAnswersInitiatorAndReplayedInitiationIsIgnored) {
  a.peer->sendPacket(ipv4Packet(1), now);
  // An exact copy with valid macs and keys, so its age is the only thing wrong with it.
  auto initiation = a.outbox[0];
  exchange();
  b.outbox.clear();
  EXPECT_FALSE(b.peer->receive(initiation, source, now).authenticated)
      << "same TAI64N timestamp again must be refused";
  EXPECT_TRUE(b.outbox.empty());
}

TEST_F(PeerPair, RetransmitsWithFreshEphemeralAndGivesUpAfterRekeyAttemptTime) {
  a.peer->sendPacket(ipv4Packet(1), now);
  auto first = a.outbox[0];
  // Clearing the outbox stands for a lost datagram; b hears none of these attempts.
  a.outbox.clear();
  advance(kRekeyTimeout - 1ms);
  EXPECT_TRUE(a.outbox.empty()) << "no retry before Rekey-Timeout";
  advance(1ms);
  ASSERT_EQ(a.outbox.size(), 1u);
  // Bytes 8 to 39 are the ephemeral key, after four bytes of type and reserved space and four of
  // sender index.
  EXPECT_NE(std::vector(first.begin() + 8, first.begin() + 40),
            std::vector(a.outbox[0].begin() + 8, a.outbox[0].begin() + 40))
      << "each retry needs a fresh ephemeral key";
  a.outbox.clear();
  int retries = 0;
  // 40 steps of 5 s run to 200 s after the first retry, well past the point where attempts must
  // stop. The attempts at 0 and 5 s are already counted by the 2 below, and the loop adds those
  // from 10 to 85 s, which is 16.
  for (int i = 0; i < 40; ++i) {
    advance(kRekeyTimeout);
    retries += static_cast<int>(a.outbox.size());
    a.outbox.clear();
  }
  // 90 s / 5 s: attempts at 0, 5, ..., 85 s, then none.
  EXPECT_EQ(2 + retries, 18) << "attempts stop once Rekey-Attempt-Time has passed";
}

TEST_F(PeerPair, OnlyTheInitiatorRekeysAfterRekeyAfterTime) {
  handshake();
  a.outbox.clear();
  // No tick here, so whatever appears in an outbox was caused by sendPacket and not by a timer.
  now += kRekeyAfterTime;
  b.peer->sendPacket(ipv4Packet(1), now);
  ASSERT_EQ(b.outbox.size(), 1u) << "responder sends data but must not start a handshake";
  EXPECT_EQ(typeOf(b.outbox[0]), MessageType::Transport);
  b.outbox.clear();
  a.peer->sendPacket(ipv4Packet(1), now);
  // The old keys are still valid, so the packet leaves at once and the new handshake comes after
  // it.
  ASSERT_EQ(a.outbox.size(), 2u);
  EXPECT_EQ(typeOf(a.outbox[0]), MessageType::Transport);
  EXPECT_EQ(typeOf(a.outbox[1]), MessageType::Initiation);
}

TEST_F(PeerPair, SessionIsRejectedAfterRejectAfterTime) {
  handshake();
  a.outbox.clear();
  now += kRejectAfterTime;
  a.peer->sendPacket(ipv4Packet(1), now);
  // The single datagram shows that the packet was held back: it has to wait for the new session.
  ASSERT_EQ(a.outbox.size(), 1u);
  EXPECT_EQ(typeOf(a.outbox[0]), MessageType::Initiation) << "expired keys must not encrypt";
}

TEST_F(PeerPair, KeepaliveFollowsReceivedDataAndNewHandshakeFollowsSilence) {
  handshake();
  b.outbox.clear();
  a.outbox.clear();
  a.peer->sendPacket(ipv4Packet(1), now);
  // From here b owes a an answer. It has no data to send, so a keepalive must go out when
  // Keepalive-Timeout has passed.
  pass(a, b);
  advance(kKeepaliveTimeout - 1ms);
  EXPECT_TRUE(b.outbox.empty());
  advance(1ms);
  ASSERT_EQ(b.outbox.size(), 1u) << "Keepalive-Timeout after received data";
  EXPECT_EQ(b.outbox[0].size(), kTransportMinSize);
  b.outbox.clear();  // lost: a hears nothing back
  // The 15 s are Keepalive-Timeout plus Rekey-Timeout, counted from the moment a sent its data.
  // The first part has already passed while waiting for b.
  advance(kRekeyTimeout - 1ms);
  EXPECT_TRUE(a.outbox.empty());
  advance(1ms);
  ASSERT_EQ(a.outbox.size(), 1u) << "15 s without an answer to sent data";
  EXPECT_EQ(typeOf(a.outbox[0]), MessageType::Initiation);
}

TEST_F(PeerPair, PersistentKeepaliveStartsHandshakeAndRepeats) {
  a.peer->setPersistentKeepalive(25s, now);
  ASSERT_EQ(a.outbox.size(), 1u) << "a fresh interval opens the path at once";
  exchange();
  EXPECT_TRUE(a.peer->lastHandshake());
  advance(25s);
  // Exactly one message, of the empty size: the session is still young enough to use, so the
  // interval brings a keepalive and no new handshake.
  ASSERT_EQ(a.outbox.size(), 1u);
  EXPECT_EQ(a.outbox[0].size(), kTransportMinSize);
}

TEST_F(PeerPair, CookieReplyUnderLoadThenMac2Admits) {
  b.peer->setUnderLoad(true);
  a.peer->sendPacket(ipv4Packet(1), now);
  // Under load b answers with a cookie instead of a handshake response, and the initiation goes no
  // further.
  pass(a, b);
  ASSERT_EQ(b.outbox.size(), 1u);
  EXPECT_EQ(typeOf(b.outbox[0]), MessageType::CookieReply);
  EXPECT_EQ(b.outbox[0].size(), kCookieReplySize);
  pass(b, a);
  // The cookie alone does not trigger a retry. It is used in the next initiation, which is due
  // after Rekey-Timeout.
  advance(kRekeyTimeout);
  ASSERT_EQ(a.outbox.size(), 1u);
  pass(a, b);
  ASSERT_EQ(b.outbox.size(), 1u);
  EXPECT_EQ(typeOf(b.outbox[0]), MessageType::Response) << "mac2 from the cookie must admit";
  exchange();
  EXPECT_TRUE(a.peer->lastHandshake());
}

TEST_F(PeerPair, GarbageWithABadMac1DoesNotPutThePeerUnderLoad) {
  a.peer->sendPacket(ipv4Packet(1), now);
  ASSERT_EQ(a.outbox.size(), 1u);
  auto garbage = a.outbox[0];
  // Flips one bit in a copy; the intact initiation stays in a's outbox for the second half of the
  // test.
  garbage[mac1Offset(kInitiationSize)] ^= 1;
  for (int i = 0; i < 1000; ++i)
    b.peer->receive(garbage, source, now);
  EXPECT_TRUE(b.outbox.empty());
  // The thousand bad messages must not have counted as load, or b would send a cookie reply here.
  pass(a, b);
  ASSERT_EQ(b.outbox.size(), 1u);
  EXPECT_EQ(typeOf(b.outbox[0]), MessageType::Response)
      << "a flood anyone can send forced a cookie round trip on the real peer";
}

// Initiators sharing a's key and one source address, each with its own cookie: under load,
// what reaches the Diffie-Hellman operation is limited per address.
TEST_F(PeerPair, UnderLoadInitiationsWithCookiesAreLimitedPerSourceAddress) {
  b.peer->setUnderLoad(true);
  const std::vector<std::uint8_t> sameAddressOtherPort{10, 0, 0, 1, 0x12, 0x34};
  const std::vector<std::uint8_t> otherAddress{10, 0, 0, 9, 0xca, 0x6c};
  // The pointer refers to one of the address vectors in the test body, which outlive the
  // initiators.
  struct Initiator {
    Side side;
    const std::vector<std::uint8_t>* from;
  };
  // Created at full size and not grown afterwards, because each peer's hooks refer to its Side by
  // address.
  std::vector<Initiator> initiators(9);
  for (std::size_t i = 0; i < initiators.size(); ++i) {
    // b accepts one static key only, so all nine must use a's.
    initiators[i].side.key = a.key.copy();
    make(initiators[i].side, b);
    // The first eight alternate between two ports of one address, which must share a single
    // allowance. The ninth has an address to itself.
    initiators[i].from = i == 8 ? &otherAddress : i % 2 ? &sameAddressOtherPort : &source;
  }
  // Each asks, gets a cookie reply, and tries again with mac2 once Rekey-Timeout has passed.
  for (auto& x : initiators) {
    x.side.peer->sendPacket(ipv4Packet(1), now);
    // Calls receive directly, because pass would present the same source for each of them.
    b.peer->receive(x.side.outbox.at(0), *x.from, now);
    ASSERT_EQ(b.outbox.size(), 1u);
    ASSERT_EQ(typeOf(b.outbox[0]), MessageType::CookieReply);
    x.side.outbox.clear();
    x.side.peer->receive(b.outbox[0], source, now);
    b.outbox.clear();
  }
  now += kRekeyTimeout;
  int answered = 0;
  for (auto& x : initiators) {
    // The first eight arrive within 8 ms, less than the 50 ms that earn another admission. So five
    // are answered and three refused, and the ninth makes six.
    now += 1ms;  // each initiation a newer timestamp than the last
    x.side.peer->tick(now);
    ASSERT_EQ(x.side.outbox.size(), 1u);
    b.peer->receive(x.side.outbox[0], *x.from, now);
    answered += !b.outbox.empty();
    if (&x == &initiators.back()) {
      EXPECT_EQ(b.outbox.size(), 1u) << "another address has its own allowance";
    }
    b.outbox.clear();
  }
  EXPECT_EQ(answered, HandshakeLimiter::kBurst + 1);
}

TEST(HandshakeLimiter, AdmitsABurstThenTwentyASecondPerAddress) {
  const Clock::time_point t0 = Clock::time_point(1000h);
  const std::vector<std::uint8_t> one{10, 0, 0, 1}, other{10, 0, 0, 2};
  HandshakeLimiter limiter;
  struct Step {
    Clock::duration at;
    const std::vector<std::uint8_t>* address;
    int tries;
    int admitted;
  };
  // The steps run in order on one limiter, with times counted from t0. The burst empties the
  // bucket, the refusal at 49 ms must not discard the time saved up so far, and at 50 ms one try
  // passes. The 250 ms until the last step then earn five more.
  const Step steps[] = {
      {0ms, &one, 6, 5},    // the burst, and not one more
      {0ms, &other, 5, 5},  // another address has its own bucket
      {49ms, &one, 1, 0},   // just short of one initiation's worth
      {50ms, &one, 2, 1},   // one per 50 ms
      {300ms, &one, 6, 5},  // an idle bucket refills to the burst, no further
  };
  for (const auto& step : steps) {
    int admitted = 0;
    for (int i = 0; i < step.tries; ++i)
      admitted += limiter.allow(*step.address, t0 + step.at);
    EXPECT_EQ(admitted, step.admitted) << "at " << (step.at / 1ms) << " ms";
  }
  // A steady flood from one address: the burst, then one every 50 ms.
  HandshakeLimiter flooded;
  int admitted = 0;
  for (int ms = 0; ms < 1000; ++ms)
    admitted += flooded.allow(one, t0 + std::chrono::milliseconds(ms));
  // Admissions after the burst fall at 50, 100, up to 950 ms, which is 19. The loop ends at 999
  // ms, just before a twentieth.
  EXPECT_EQ(admitted, 5 + 19);
}

TEST(HandshakeLimiter, TableIsBoundedAndIdleAddressesAreForgotten) {
  const Clock::time_point t0 = Clock::time_point(1000h);
  HandshakeLimiter limiter;
  // Spreads n over the last three address bytes, so different numbers below 2^24 give different
  // addresses.
  auto address = [](std::uint32_t n) {
    return std::vector<std::uint8_t>{10, static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n)};
  };
  for (std::uint32_t n = 0; n < HandshakeLimiter::kAddressesMost; ++n)
    ASSERT_TRUE(limiter.allow(address(n), t0));
  // A full table refuses a newcomer and does not push out an address that is still being counted.
  EXPECT_FALSE(limiter.allow(address(HandshakeLimiter::kAddressesMost), t0)) << "table full";
  // This call also keeps address 7 fresh, which matters for the count at the end.
  EXPECT_TRUE(limiter.allow(address(7), t0 + 500ms)) << "a known address goes on";
  EXPECT_EQ(limiter.addresses(), HandshakeLimiter::kAddressesMost);
  EXPECT_TRUE(limiter.allow(address(HandshakeLimiter::kAddressesMost), t0 + 1s));
  // At one second the others have been idle the whole time and are dropped. Address 7 was seen 500
  // ms ago and stays, and the new address is the second entry.
  EXPECT_EQ(limiter.addresses(), 2u) << "idle for a second: forgotten";
}

TEST_F(PeerPair, WrongPeerKeyOrBadMac1IsIgnored) {
  Side stranger;
  // The stranger knows b's public key and so can form a valid mac1. Refusal must come from its
  // static key, which is not the one b was made with.
  make(stranger, b);
  stranger.peer->sendPacket(ipv4Packet(1), now);
  pass(stranger, b);
  EXPECT_TRUE(b.outbox.empty()) << "initiation from an unknown static key";
  a.peer->sendPacket(ipv4Packet(1), now);
  // Altered in place before it is passed on, so b sees only the damaged copy of an initiation that
  // was otherwise acceptable.
  a.outbox[0][mac1Offset(kInitiationSize)] ^= 1;
  pass(a, b);
  EXPECT_TRUE(b.outbox.empty()) << "bad mac1 must be dropped before any DH";
}

}  // namespace
}  // namespace tunnel::wg
