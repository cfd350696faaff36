#pragma once
// Parsing of the configuration protocol's "set" text into typed settings.

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "wg/crypto.hpp"
#include "wg/wg.hpp"

namespace tunnel::wg {

struct AllowedIp {
  asio::ip::address address;
  unsigned prefix = 0;
  bool contains(const asio::ip::address& a) const;
};

struct PeerSettings {
  Bytes32 publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<SecretKey> presharedKey;
  std::optional<asio::ip::udp::endpoint> endpoint;
  std::optional<unsigned> persistentKeepalive;
  bool replaceAllowedIps = false;
  std::vector<AllowedIp> allowedIps;
};

struct DeviceSettings {
  std::optional<SecretKey> privateKey;
  std::optional<std::uint16_t> listenPort;
  bool replacePeers = false;
  std::vector<PeerSettings> peers;
};

Expected<DeviceSettings> parseSetConfig(std::string_view text);
std::string toHex(ByteSpan bytes);

}  // namespace tunnel::wg
