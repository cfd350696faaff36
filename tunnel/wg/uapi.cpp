#include "wg/uapi.hpp"

#include <charconv>

namespace tunnel::wg {

namespace {

template <std::size_t N>
bool parseHexKey(std::string_view hex, std::array<std::uint8_t, N>& out) {
  if (hex.size() != 2 * N)
    return false;
  for (std::size_t i = 0; i < N; ++i) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + 2 * i + 2)
      return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

template <typename T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

Expected<AllowedIp> parseAllowedIp(std::string_view text) {
  auto slash = text.find('/');
  std::error_code ec;
  AllowedIp ip;
  ip.address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec)
    return unexpected(std::string("invalid allowed_ip"));
  unsigned max = ip.address.is_v4() ? 32 : 128;
  ip.prefix = max;
  if (slash != std::string_view::npos &&
      (!parseNumber(text.substr(slash + 1), ip.prefix) || ip.prefix > max)) {
    return unexpected(std::string("invalid allowed_ip"));
  }
  return ip;
}

bool parseBool(std::string_view v) {
  return v == "true";
}

}  // namespace

bool AllowedIp::contains(const asio::ip::address& a) const {
  if (a.is_v4() != address.is_v4())
    return false;
  auto bytesOf = [](const asio::ip::address& x) {
    std::array<std::uint8_t, 16> b{};
    if (x.is_v4()) {
      auto v4 = x.to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), b.begin());
    } else {
      b = x.to_v6().to_bytes();
    }
    return b;
  };
  auto x = bytesOf(a), y = bytesOf(address);
  for (unsigned bit = 0; bit < prefix; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if ((x[bit / 8] & mask) != (y[bit / 8] & mask))
      return false;
  }
  return true;
}

Expected<asio::ip::udp::endpoint> parseEndpoint(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return unexpected(std::string("missing ']:' after IPv6 address"));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return unexpected(std::string("missing port"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return unexpected(std::string("IPv6 address must be in brackets"));
    }
  }
  std::uint16_t portNumber = 0;
  if (!parseNumber(port, portNumber))
    return unexpected("invalid port \"" + std::string(port) + "\"");
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || host.find('%') != std::string_view::npos) {
    return unexpected("invalid IP address \"" + std::string(host) + "\"");
  }
  return asio::ip::udp::endpoint(address, portNumber);
}

std::string toHex(ByteSpan bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

// Errors name the offending key only: a misplaced line may carry key material.
Expected<DeviceSettings> parseSetConfig(std::string_view text) {
  DeviceSettings settings;
  PeerSettings* peer = nullptr;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty())
      continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return unexpected(std::string("line without '='"));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      PeerSettings p;
      if (!parseHexKey(value, p.publicKey))
        return unexpected(std::string("invalid public_key"));
      settings.peers.push_back(std::move(p));
      peer = &settings.peers.back();
    } else if (!peer && key == "private_key") {
      SecretKey k;
      if (!parseHexKey(value, k.bytes))
        return unexpected(std::string("invalid private_key"));
      settings.privateKey = std::move(k);
    } else if (!peer && key == "listen_port") {
      std::uint16_t port = 0;
      if (!parseNumber(value, port))
        return unexpected(std::string("invalid listen_port"));
      settings.listenPort = port;
    } else if (!peer && key == "replace_peers") {
      settings.replacePeers = parseBool(value);
    } else if (!peer && key == "fwmark") {
      // Marks apply to kernel sockets routing only; accepted and not used.
    } else if (peer && key == "preshared_key") {
      SecretKey k;
      if (!parseHexKey(value, k.bytes))
        return unexpected(std::string("invalid preshared_key"));
      peer->presharedKey = std::move(k);
    } else if (peer && key == "endpoint") {
      auto ep = parseEndpoint(value);
      if (!ep)
        return unexpected(std::string("invalid endpoint"));
      peer->endpoint = *ep;
    } else if (peer && key == "persistent_keepalive_interval") {
      std::uint16_t seconds = 0;
      if (!parseNumber(value, seconds)) {
        return unexpected(std::string("invalid persistent_keepalive_interval"));
      }
      peer->persistentKeepalive = seconds;
    } else if (peer && key == "replace_allowed_ips") {
      peer->replaceAllowedIps = parseBool(value);
    } else if (peer && key == "allowed_ip") {
      auto ip = parseAllowedIp(value);
      if (!ip)
        return unexpected(ip.error());
      peer->allowedIps.push_back(*ip);
    } else if (peer && key == "remove") {
      peer->remove = parseBool(value);
    } else if (peer && key == "update_only") {
      peer->updateOnly = parseBool(value);
    } else if (peer && key == "protocol_version") {
      if (value != "1")
        return unexpected(std::string("unsupported protocol_version"));
    } else {
      return unexpected(std::string("unknown configuration key"));
    }
  }
  return settings;
}

}  // namespace tunnel::wg
