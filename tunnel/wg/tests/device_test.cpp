// Two devices over loopback UDP in one process: the configuration protocol, the handshake
// through real sockets and timers, the packet endpoint under a device, and close. Needs no
// privileges.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "net/net.hpp"
#include "wg/crypto.hpp"
#include "wg/uapi.hpp"
#include "wg/wg.hpp"

namespace tunnel::wg {
namespace {

using namespace std::chrono_literals;

// A number from the "get" dump ("rx_bytes", "tx_bytes", "last_handshake_time_sec" of the one
// peer); 0 when the key is missing or its value is not a number.
std::int64_t dumpNumber(std::string_view dump, std::string_view key) {
  std::int64_t value = 0;
  while (!dump.empty()) {
    auto nl = dump.find('\n');
    std::string_view line = dump.substr(0, nl);
    // Views only move along the caller's string. A newline as the last character leaves substr(nl
    // + 1) at the very end, which is a valid empty view and ends the loop.
    dump = nl == std::string_view::npos ? std::string_view() : dump.substr(nl + 1);
    // The '=' right after the key stops it from matching a longer key that starts the same way.
    // The size test comes first so that the index stays in range. There is no early exit, so if a
    // key occurs twice the last line decides.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      auto text = line.substr(key.size() + 1);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // from_chars stops without an error at the first character that is not a digit, so "12x"
      // would give 12. Comparing the end pointer catches that and puts the value back to 0.
      if (ec != std::errc() || end != text.data() + text.size())
        value = 0;
    }
  }
  return value;
}

// One end of the tunnel. The key is made with the node and stays outside the device until a test
// passes its hex form to ipcSet.
struct Node {
  SecretKey key = generatePrivateKey();
  std::shared_ptr<net::Network> network;
  std::shared_ptr<Device> device;
  std::string hex() const { return toHex(key.bytes); }
  std::string publicHex() const { return toHex(publicKey(key)); }
};

// Both devices share one io_context on the test's own thread, so sockets and timers make progress
// only while runUntil runs it. Between those calls the state stands still and can be compared.
class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cryptoInit());
    make(a, "10.9.0.1");
    make(b, "10.9.0.2");
  }
  // Leaves the device without keys, peer or port; each test configures it through ipcSet and then
  // calls up().
  void make(Node& n, const char* address) {
    net::InterfaceConfig config;
    config.addresses = {asio::ip::make_address(address)};
    config.dnsServers = {asio::ip::make_address("10.9.0.53")};
    auto network = net::Network::create(io.get_executor(), config);
    ASSERT_TRUE(network) << network.error();
    n.network = *network;
    auto device = Device::create(io.get_executor(), n.network);
    ASSERT_TRUE(device) << device.error();
    n.device = *device;
  }
  std::uint16_t listenPort(Node& n) { return listenPort(*n.device); }
  std::uint16_t listenPort(Device& device) {
    auto dump = *device.ipcGet();
    // The port is read from the dump because the tests let the system choose it, so call this
    // after up(). The 12 is the length of "listen_port=", and stoi stops at the newline that ends
    // the line.
    auto at = dump.find("listen_port=");
    return static_cast<std::uint16_t>(std::stoi(dump.substr(at + 12)));
  }
  // Runs the loop in slices of 20 ms and tests the condition between them, so it sees no
  // half-finished handler. The limit is checked only between slices, so a wait can overrun it by
  // about one slice.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(20));
      if (done())
        return true;
    }
    return false;
  }
  std::int64_t handshakeOf(Node& n) {
    // The dump is a temporary that lives to the end of this statement. That is long enough,
    // because dumpNumber returns a number and no view into the text.
    return dumpNumber(*n.device->ipcGet(), "last_handshake_time_sec");
  }

  // Declared before the nodes so that it is destroyed after them: their devices and networks were
  // created on its executor.
  asio::io_context io;
  Node a, b;
};

TEST_F(DevicePair, HandshakeOverLoopbackAndDump) {
  // The responder gets no endpoint for its peer. The check near the end of the test relies on
  // that, since the address in its dump can then only have been learnt from the traffic.
  ASSERT_TRUE(b.device->ipcSet("private_key=" + b.hex() + "\npublic_key=" + a.publicHex() +
                               "\nallowed_ip=10.9.0.1/32\n"));
  ASSERT_TRUE(b.device->up());
  // Built only now because listenPort(b) needs b to be up: b was given no port, so the number
  // exists only once its socket is bound.
  std::string config =
      "private_key=" + a.hex() + "\npublic_key=" + b.publicHex() +
      "\nendpoint=127.0.0.1:" + std::to_string(listenPort(b)) +
      "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n";
  ASSERT_TRUE(a.device->ipcSet(config));
  EXPECT_EQ(handshakeOf(a), 0) << "no handshake before up";
  // The test sends no packet of its own. The persistent keepalive in the configuration is what
  // gives a reason to open the path.
  ASSERT_TRUE(a.device->up());
  // Waits for both sides because they finish at different moments: the responder counts the
  // handshake as done only when the first transport message arrives. Stopping at a's time alone
  // could leave that message in flight and upset the byte comparison below.
  ASSERT_TRUE(runUntil([&] { return handshakeOf(a) > 0 && handshakeOf(b) > 0; }, 5s))
      << "no handshake between two devices over loopback";

  auto dump = *a.device->ipcGet();
  for (const char* line :
       {"public_key=", "endpoint=127.0.0.1:", "persistent_keepalive_interval=25\n",
        "allowed_ip=0.0.0.0/0\n", "allowed_ip=::/0\n", "rx_bytes=", "tx_bytes="}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << " missing from:\n" << dump;
  }
  // The loop does not run between the two dumps, so neither counter can move while they are
  // compared.
  EXPECT_EQ(dumpNumber(dump, "tx_bytes"), dumpNumber(*b.device->ipcGet(), "rx_bytes"))
      << "what one sends, the other receives";
  EXPECT_NE(b.device->ipcGet()->find("endpoint=127.0.0.1:"), std::string::npos)
      << "the responder learns the endpoint from the authenticated initiation";

  // Closing is final: afterwards both up() and ipcSet must fail, not start the device again.
  a.device->close();
  EXPECT_FALSE(a.device->up()) << "a closed device must not come back";
  EXPECT_FALSE(a.device->ipcSet("listen_port=1\n"));
}

// Stands where the user-space network would: records what the device delivers and sends
// whatever the test hands to the sink.
class RecordingEndpoint final : public PacketEndpoint {
 public:
  void setPacketSink(Sink sink) override { sink_ = std::move(sink); }
  void deliverPacket(std::span<const std::uint8_t> packet) override {
    // Copies the bytes, because a span does not own them and the test looks at the packet long
    // after this call.
    delivered.emplace_back(packet.begin(), packet.end());
  }
  void deliveryBatchDone() override { ++batches; }
  int mtu() const override { return 1420; }
  void send(const std::vector<std::uint8_t>& packet) {
    // A packet sent before a sink is set is dropped quietly.
    if (sink_)
      sink_(packet);
  }

  std::vector<std::vector<std::uint8_t>> delivered;
  int batches = 0;

 private:
  Sink sink_;
};

// A minimal IPv4 header (UDP, no payload) from one address to another.
std::vector<std::uint8_t> ipv4Packet(const char* from, const char* to) {
  // 28 bytes are 20 of IPv4 header and 8 of UDP header. Ports and checksums stay zero.
  std::vector<std::uint8_t> p(28, 0);
  // Version 4 with a header of five 32-bit words, which is 20 bytes. Byte 3 is the low half of the
  // total length, byte 8 the time to live and byte 9 the protocol, 17 for UDP.
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 17;
  auto source = asio::ip::make_address_v4(from).to_bytes();
  auto destination = asio::ip::make_address_v4(to).to_bytes();
  std::copy(source.begin(), source.end(), p.begin() + 12);
  // Bytes 16 to 19 hold the destination, which decides whether the allowed IPs let the packet out.
  std::copy(destination.begin(), destination.end(), p.begin() + 16);
  return p;
}

TEST_F(DevicePair, ResponderOverPacketEndpoint) {
  auto endpoint = std::make_shared<RecordingEndpoint>();
  // This device takes b's place and uses b's key. The fixture's own b.device is never configured
  // or brought up here.
  auto created = Device::create(io.get_executor(), endpoint);
  ASSERT_TRUE(created) << created.error();
  auto responder = *created;
  // Port 0 lets the system pick a free one, which is read back after up().
  ASSERT_TRUE(responder->ipcSet("private_key=" + b.hex() + "\nlisten_port=0\npublic_key=" +
                                a.publicHex() + "\nallowed_ip=10.9.0.1/32\n"));
  ASSERT_TRUE(responder->up());
  auto port = listenPort(*responder);
  ASSERT_TRUE(a.device->ipcSet("private_key=" + a.hex() + "\npublic_key=" + b.publicHex() +
                               "\nendpoint=127.0.0.1:" + std::to_string(port) +
                               "\nallowed_ip=10.9.0.0/24\n"));
  ASSERT_TRUE(a.device->up());

  // The initiator's stack opens a connection; its SYN must come out of the responder's
  // endpoint, which answers over the endpoint the initiation came from.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Nothing behind the recording endpoint answers the SYN, so the dial cannot connect. Only
        // its first packet matters, and the result is ignored.
        co_await a.network->dial("tcp4", "10.9.0.2:80", std::chrono::steady_clock::now() + 5s);
      },
      asio::detached);
  ASSERT_TRUE(runUntil([&] { return !endpoint->delivered.empty(); }, 5s))
      << "no packet came up through the endpoint";
  auto& syn = endpoint->delivered.front();
  // 40 bytes are the smallest IPv4 header plus the smallest TCP header, 20 each. The check also
  // guards the indexing below.
  ASSERT_GE(syn.size(), 40u);
  EXPECT_EQ(syn[9], 6) << "a TCP packet";
  EXPECT_EQ(asio::ip::address_v4({syn[12], syn[13], syn[14], syn[15]}).to_string(), "10.9.0.1");
  EXPECT_GT(endpoint->batches, 0) << "the end of each received batch is announced";

  auto before = dumpNumber(*responder->ipcGet(), "tx_bytes");
  endpoint->send(ipv4Packet("10.9.0.2", "10.9.0.77"));
  EXPECT_EQ(dumpNumber(*responder->ipcGet(), "tx_bytes"), before)
      << "a destination outside the allowed IPs is dropped";
  // Sampled before the send, so that only a later datagram can satisfy the wait.
  auto received = dumpNumber(*a.device->ipcGet(), "rx_bytes");
  endpoint->send(ipv4Packet("10.9.0.2", "10.9.0.1"));
  ASSERT_TRUE(runUntil([&] { return dumpNumber(*a.device->ipcGet(), "rx_bytes") > received; }, 5s))
      << "a packet handed to the sink does not reach the peer";
  responder->close();
}

TEST_F(DevicePair, DumpBeforeUpListsEveryKeyInOrder) {
  // 64 hex digits make the 32 bytes of a key.
  const std::string psk(64, 'a');
  ASSERT_TRUE(a.device->ipcSet("private_key=" + a.hex() + "\nlisten_port=51999\npublic_key=" +
                               b.publicHex() + "\npreshared_key=" + psk +
                               "\nendpoint=[::1]:51820\nallowed_ip=10.9.0.0/24\nallowed_ip=fd00::/"
                               "64\npersistent_keepalive_interval=25\n"));
  // Comparing the whole text pins the order as well as the values: the allowed IPs come last, in
  // the order given, although they were set before the keepalive interval. The device was never
  // up, so times and counters are zero.
  EXPECT_EQ(*a.device->ipcGet(),
            "private_key=" + a.hex() + "\nlisten_port=51999\npublic_key=" + b.publicHex() +
                "\npreshared_key=" + psk +
                "\nprotocol_version=1\nendpoint=[::1]:51820\nlast_handshake_time_sec=0\n"
                "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                "persistent_keepalive_interval=25\nallowed_ip=10.9.0.0/24\nallowed_ip=fd00::/64\n");
}

TEST_F(DevicePair, ConfigurationErrors) {
  // The calls build on each other: b's key takes the only slot here, and a's key is refused until
  // b's is removed.
  ASSERT_TRUE(a.device->ipcSet("public_key=" + b.publicHex() + "\n"));
  auto second = a.device->ipcSet("public_key=" + a.publicHex() + "\n");
  EXPECT_FALSE(second) << "the device holds one peer";
  EXPECT_TRUE(a.device->ipcSet("public_key=" + a.publicHex() + "\nupdate_only=true\n"))
      << "update_only of an unknown peer is a no-op";
  EXPECT_TRUE(a.device->ipcSet("public_key=" + b.publicHex() + "\nremove=true\n"));
  EXPECT_TRUE(a.device->ipcSet("public_key=" + a.publicHex() + "\n")) << "slot free after remove";
  // Dropping two digits leaves 31 bytes, too short for a key. The error text is then searched for
  // the first 20 digits passed in, so a partial quote of the key is caught too.
  auto bad = a.device->ipcSet("private_key=" + a.hex().substr(2) + "\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find(a.hex().substr(2, 20)), std::string::npos) << "key in error text";
}

}  // namespace
}  // namespace tunnel::wg
