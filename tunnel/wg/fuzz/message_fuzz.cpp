// WireGuard datagrams into a peer with a live session. The input is a list of records; each
// says how its bytes reach the peer: as they are, as a handshake message with a valid mac1,
// as the payload of a transport message with the session's receiver index, as an inner IP
// packet sealed by the other side, or as time passing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "wg/cookie.hpp"
#include "wg/message.hpp"
#include "wg/peer.hpp"

namespace {

using namespace tunnel::wg;

SecretKey keyFrom(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(seed + 31 * i);
  b[0] &= 248;
  b[31] = (b[31] & 127) | 64;
  return SecretKey(b);
}

struct Session {
  SecretKey keyA = keyFrom(1), keyB = keyFrom(2);
  std::vector<std::vector<std::uint8_t>> fromA, fromB;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  Peer a{keyA.copy(), publicKey(keyB), SecretKey(), hooks(fromA)};
  Peer b{keyB.copy(), publicKey(keyA), SecretKey(), hooks(fromB)};
  const std::vector<std::uint8_t> source{127, 0, 0, 1, 0xca, 0x6c};
  std::vector<std::uint8_t> lastTransport;  // a valid transport datagram from a to b

  static PeerHooks hooks(std::vector<std::vector<std::uint8_t>>& out) {
    PeerHooks h;
    h.sendDatagram = [&out](std::vector<std::uint8_t>&& d) { out.push_back(std::move(d)); };
    h.jitter = [] { return Clock::duration::zero(); };
    return h;
  }

  // Carries what each side sent to the other, a bounded number of rounds.
  void exchange() {
    for (int round = 0; round < 4 && (!fromA.empty() || !fromB.empty()); ++round) {
      for (auto& d : std::exchange(fromA, {})) {
        if (!d.empty() && d[0] == static_cast<std::uint8_t>(MessageType::Transport))
          lastTransport = d;
        (void)b.receive(d, source, now);
      }
      for (auto& d : std::exchange(fromB, {}))
        (void)a.receive(d, source, now);
    }
  }

  void open() {
    std::vector<std::uint8_t> packet(60, 0);
    packet[0] = 0x45;
    packet[3] = 60;
    a.sendPacket(packet, now);
    exchange();
    b.sendPacket(packet, now);
    exchange();
  }
};

std::vector<std::uint8_t> take(const std::uint8_t*& p, const std::uint8_t* end) {
  std::size_t n = 0;
  if (end - p >= 2) {
    n = (std::size_t(p[0]) << 8) | p[1];
    p += 2;
  }
  n = std::min<std::size_t>(n, static_cast<std::size_t>(end - p));
  std::vector<std::uint8_t> out(p, p + n);
  p += n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return cryptoInit() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session s;
  s.open();
  if (!s.b.hasCurrentKeypair())
    std::abort();  // the harness itself is broken: nothing below would reach a session
  CookieGenerator macs;
  macs.setRemoteStatic(publicKey(s.keyB));
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  while (p < end) {
    const std::uint8_t mode = *p++;
    auto bytes = take(p, end);
    switch (mode % 5) {
      case 0:
        (void)s.b.receive(bytes, s.source, s.now);
        break;
      case 1:
        if (!bytes.empty() && (bytes[0] == 1 || bytes[0] == 2)) {
          bytes.resize(bytes[0] == 1 ? kInitiationSize : kResponseSize);
          macs.addMacs(bytes, s.now);
          (void)s.b.receive(bytes, s.source, s.now);
        }
        break;
      case 2:
        if (s.lastTransport.size() >= kTransportHeaderSize) {
          std::vector<std::uint8_t> d(s.lastTransport.begin(),
                                      s.lastTransport.begin() + kTransportHeaderSize);
          d.insert(d.end(), bytes.begin(), bytes.end());
          (void)s.b.receive(d, s.source, s.now);
        }
        break;
      case 3:
        s.a.sendPacket(bytes, s.now);
        break;
      default: {
        const std::size_t ms = bytes.empty() ? 1000 : std::size_t(bytes[0]) * 1000;
        s.now += std::chrono::milliseconds(ms);
        s.a.tick(s.now);
        s.b.tick(s.now);
        break;
      }
    }
    s.fromB.clear();
    s.exchange();
  }
  return 0;
}
