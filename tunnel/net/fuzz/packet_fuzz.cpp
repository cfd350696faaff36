// IP packets from the peer into a network with an open TCP connection and a DNS lookup in
// flight. The input is a list of records: a raw IP packet; a TCP segment for the connection
// (ports filled in, sequence and acknowledgement numbers taken relative to the connection,
// checksums made valid); a DNS answer to the pending query; or the application writing to,
// half-closing, closing or aborting the connection.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "net/net.hpp"
#include "net/wire.hpp"

namespace {

using namespace tunnel::net;
using Packet = std::vector<std::uint8_t>;

const auto kLocal = asio::ip::make_address("10.64.0.2");
const auto kRemote = asio::ip::make_address("10.64.0.1");
constexpr std::uint32_t kPeerIss = 0x10000000;

struct Harness {
  asio::io_context io;
  std::shared_ptr<Network> network;
  std::vector<Packet> sent;
  std::optional<TcpConnection> connection;
  std::uint16_t localPort = 0;
  std::uint32_t ourIss = 0;
  std::uint16_t dnsPort = 0;
  std::uint16_t dnsId = 0;

  bool open() {
    InterfaceConfig config;
    config.addresses = {kLocal};
    config.dnsServers = {kRemote};
    config.impairment = PathImpairment{};
    auto created = Network::create(io.get_executor(), config);
    if (!created)
      return false;
    network = *created;
    network->setPacketSink(
        [this](std::span<const std::uint8_t> p) { sent.emplace_back(p.begin(), p.end()); });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    asio::co_spawn(
        io,
        [this, deadline]() -> asio::awaitable<void> {
          auto c = co_await network->dial("tcp4", "10.64.0.1:80", deadline);
          if (c)
            connection.emplace(std::move(*c));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [net = network, deadline]() -> asio::awaitable<void> {
          (void)co_await net->lookup("www.example.com", deadline);
        },
        asio::detached);
    io.poll();
    for (const auto& p : std::exchange(sent, {}))
      learn(p);
    if (localPort == 0)
      return false;
    wire::TcpHeader synAck;
    synAck.srcPort = 80;
    synAck.dstPort = localPort;
    synAck.seq = kPeerIss;
    synAck.ack = ourIss + 1;
    synAck.flags = wire::tcpflag::kSyn | wire::tcpflag::kAck;
    synAck.window = 0xffff;
    synAck.options.mss = 1380;
    synAck.options.windowScale = 7;
    synAck.options.sackPermitted = true;
    synAck.options.hasTimestamps = true;
    synAck.options.tsVal = 1;
    deliver(build(synAck, {}));
    return connection.has_value();
  }

  // Notes the SYN's port and sequence and the DNS query's port and id.
  void learn(const Packet& p) {
    const auto view = wire::parseIp(p);
    if (!view)
      return;
    if (view->ip.protocol == wire::kProtoTcp && view->payload.size() >= 20 &&
        (view->payload[13] & wire::tcpflag::kSyn)) {
      localPort = wire::load16(&view->payload[0]);
      ourIss = wire::load32(&view->payload[4]);
    }
    if (view->ip.protocol == wire::kProtoUdp && view->payload.size() >= 10) {
      dnsPort = wire::load16(&view->payload[0]);
      dnsId = wire::load16(&view->payload[8]);
    }
  }

  Packet build(const wire::TcpHeader& h, std::span<const std::uint8_t> payload) {
    Packet out(60 + 40 + payload.size());
    out.resize(wire::writeTcpPacket(out, {kRemote, kLocal, wire::kProtoTcp}, h, payload));
    return out;
  }

  // A raw TCP header and payload from the input, made into a valid segment of the flow.
  Packet segment(Packet tcp) {
    if (tcp.size() < 20)
      tcp.resize(20);
    wire::store16(&tcp[0], 80);
    wire::store16(&tcp[2], localPort);
    wire::store32(&tcp[4], wire::load32(&tcp[4]) + kPeerIss + 1);
    wire::store32(&tcp[8], wire::load32(&tcp[8]) + ourIss + 1);
    tcp[16] = tcp[17] = 0;
    const wire::IpHeader ip{kRemote, kLocal, wire::kProtoTcp};
    wire::storeChecksum(&tcp[16], wire::checksumFinish(wire::checksumAdd(
                                      tcp, wire::pseudoHeaderSum(ip, tcp.size()))));
    Packet out(20 + tcp.size());
    const std::size_t header = wire::writeIpHeader(out, ip, tcp.size(), 0);
    std::copy(tcp.begin(), tcp.end(), out.begin() + static_cast<long>(header));
    return out;
  }

  Packet dnsAnswer(Packet payload) {
    if (payload.size() >= 2)
      wire::store16(payload.data(), dnsId);
    Packet out(28 + payload.size());
    out.resize(wire::writeUdpPacket(out, {kRemote, kLocal, wire::kProtoUdp}, 53, dnsPort, payload));
    return out;
  }

  void deliver(const Packet& p) {
    network->deliverPacket(p);
    io.poll();
    sent.clear();
  }

  void application(const Packet& bytes) {
    if (!connection)
      return;
    const std::uint8_t what = bytes.empty() ? 0 : bytes[0] % 4;
    if (what == 0) {
      asio::co_spawn(
          io,
          [this, data = bytes]() -> asio::awaitable<void> {
            if (connection)
              (void)co_await connection->writeAll(data);
          },
          asio::detached);
    } else if (what == 1) {
      connection->shutdownSend();
    } else if (what == 2) {
      connection->close();
    } else {
      connection->abort();
    }
    io.poll();
    sent.clear();
  }

  // Reads whatever arrives, as the relay would.
  void startReader() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buffer(4096);
          while (connection) {
            auto n = co_await connection->readSome(buffer);
            if (!n || *n == 0)
              break;
          }
        },
        asio::detached);
  }
};

Packet take(const std::uint8_t*& p, const std::uint8_t* end) {
  std::size_t n = 0;
  if (end - p >= 2) {
    n = (std::size_t(p[0]) << 8) | p[1];
    p += 2;
  }
  n = std::min<std::size_t>(n, static_cast<std::size_t>(end - p));
  Packet out(p, p + n);
  p += n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness h;
  if (!h.open())
    return 0;
  h.startReader();
  h.io.poll();
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  while (p < end) {
    const std::uint8_t mode = *p++;
    auto bytes = take(p, end);
    switch (mode % 4) {
      case 0:
        h.deliver(bytes);
        break;
      case 1:
        h.deliver(h.segment(std::move(bytes)));
        break;
      case 2:
        h.deliver(h.dnsAnswer(std::move(bytes)));
        break;
      default:
        h.application(bytes);
        break;
    }
  }
  h.network->close();
  h.io.poll();
  h.connection.reset();
  h.io.poll();
  return 0;
}
