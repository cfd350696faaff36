// Two devices over loopback UDP in one process: the configuration protocol, the handshake
// through real sockets and timers, and close. Needs no privileges.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "control/control.hpp"
#include "net/net.hpp"
#include "wg/crypto.hpp"
#include "wg/uapi.hpp"
#include "wg/wg.hpp"

namespace tunnel::wg {
namespace {

using namespace std::chrono_literals;

struct Node {
  SecretKey key = generatePrivateKey();
  std::shared_ptr<net::Network> network;
  std::shared_ptr<Device> device;
  std::string hex() const { return toHex(key.bytes); }
  std::string publicHex() const { return toHex(publicKey(key)); }
};

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cryptoInit());
    make(a, "10.9.0.1");
    make(b, "10.9.0.2");
  }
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
  std::uint16_t listenPort(Node& n) {
    auto dump = *n.device->ipcGet();
    auto at = dump.find("listen_port=");
    return static_cast<std::uint16_t>(std::stoi(dump.substr(at + 12)));
  }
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
    return control::parseDump(*n.device->ipcGet()).lastHandshakeSec;
  }

  asio::io_context io;
  Node a, b;
};

TEST_F(DevicePair, HandshakeOverLoopbackAndDump) {
  ASSERT_TRUE(b.device->ipcSet("private_key=" + b.hex() + "\npublic_key=" + a.publicHex() +
                               "\nallowed_ip=10.9.0.1/32\n"));
  ASSERT_TRUE(b.device->up());
  std::string config =
      "private_key=" + a.hex() + "\npublic_key=" + b.publicHex() +
      "\nendpoint=127.0.0.1:" + std::to_string(listenPort(b)) +
      "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n";
  ASSERT_TRUE(a.device->ipcSet(config));
  EXPECT_EQ(handshakeOf(a), 0) << "no handshake before up";
  ASSERT_TRUE(a.device->up());
  ASSERT_TRUE(runUntil([&] { return handshakeOf(a) > 0 && handshakeOf(b) > 0; }, 5s))
      << "no handshake between two devices over loopback";

  auto dump = *a.device->ipcGet();
  for (const char* line :
       {"public_key=", "endpoint=127.0.0.1:", "persistent_keepalive_interval=25\n",
        "allowed_ip=0.0.0.0/0\n", "allowed_ip=::/0\n", "rx_bytes=", "tx_bytes="}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << " missing from:\n" << dump;
  }
  auto ca = control::parseDump(dump);
  auto cb = control::parseDump(*b.device->ipcGet());
  EXPECT_EQ(ca.txBytes, cb.rxBytes) << "what one sends, the other receives";
  EXPECT_NE(b.device->ipcGet()->find("endpoint=127.0.0.1:"), std::string::npos)
      << "the responder learns the endpoint from the authenticated initiation";

  a.device->close();
  EXPECT_FALSE(a.device->up()) << "a closed device must not come back";
  EXPECT_FALSE(a.device->ipcSet("listen_port=1\n"));
}

TEST_F(DevicePair, ConfigurationErrors) {
  ASSERT_TRUE(a.device->ipcSet("public_key=" + b.publicHex() + "\n"));
  auto second = a.device->ipcSet("public_key=" + a.publicHex() + "\n");
  EXPECT_FALSE(second) << "the device holds one peer";
  EXPECT_TRUE(a.device->ipcSet("public_key=" + a.publicHex() + "\nupdate_only=true\n"))
      << "update_only of an unknown peer is a no-op";
  EXPECT_TRUE(a.device->ipcSet("public_key=" + b.publicHex() + "\nremove=true\n"));
  EXPECT_TRUE(a.device->ipcSet("public_key=" + a.publicHex() + "\n")) << "slot free after remove";
  auto bad = a.device->ipcSet("private_key=" + a.hex().substr(2) + "\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find(a.hex().substr(2, 20)), std::string::npos) << "key in error text";
}

}  // namespace
}  // namespace tunnel::wg
