#include <sodium.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "control/control.hpp"
#include "wg/wg.hpp"

namespace tunnel::control {

namespace {

using Json = nlohmann::json;

bool readString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end())
    return true;
  if (!it->is_string())
    return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end())
    return true;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (!it->is_number_integer())
    return false;
  out = it->get<std::int64_t>();
  return true;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

Expected<asio::ip::address> parseAddress(std::string_view text) {
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec || text.find('%') != std::string_view::npos) {
    return unexpected("invalid IP address \"" + std::string(text) + "\"");
  }
  return a;
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view line) {
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded())
    return std::nullopt;
  Request r;
  if (j.is_null())
    return r;
  if (!j.is_object())
    return std::nullopt;
  bool ok = readInt(j, "id", r.id) && readString(j, "op", r.op) && readString(j, "name", r.name) &&
            readString(j, "privateKey", r.privateKey) && readString(j, "address", r.address) &&
            readString(j, "dns", r.dns) && readString(j, "peerPublicKey", r.peerPublicKey) &&
            readString(j, "endpoint", r.endpoint) && readInt(j, "mtu", r.mtu) &&
            readInt(j, "waitMs", r.waitMs);
  if (!ok)
    return std::nullopt;
  return r;
}

Expected<std::string> b64ToHex(std::string_view key) {
  static const std::string kError = "not a 32-byte base64 WireGuard key";
  key = trim(key);
  std::vector<unsigned char> bin(key.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (key.empty() ||
      sodium_base642bin(bin.data(), bin.size(), key.data(), key.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != key.data() + key.size() || len != 32) {
    sodium_memzero(bin.data(), bin.size());
    return unexpected(kError);
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::size_t i = 0; i < 32; ++i) {
    hex.push_back(kHexDigits[bin[i] >> 4]);
    hex.push_back(kHexDigits[bin[i] & 15]);
  }
  sodium_memzero(bin.data(), bin.size());
  return hex;
}

Expected<UpSettings> validateUp(const Request& r) {
  UpSettings s;
  if (r.name.empty())
    return unexpected(std::string("name required"));
  auto priv = b64ToHex(r.privateKey);
  if (!priv)
    return unexpected("private key: " + priv.error());
  s.privateKeyHex = *priv;
  auto pub = b64ToHex(r.peerPublicKey);
  if (!pub)
    return unexpected("peer public key: " + pub.error());
  s.peerPublicKeyHex = *pub;
  if (auto ep = wg::parseEndpoint(r.endpoint); !ep) {
    return unexpected("endpoint must be ip:port: " + ep.error());
  }
  std::string_view address = trim(r.address);
  address = address.substr(0, address.find('/'));
  auto a = parseAddress(address);
  if (!a)
    return unexpected("address: " + a.error());
  s.address = *a;
  std::string_view dns = r.dns;
  while (!dns.empty()) {
    auto cut = dns.find_first_of(", ");
    std::string_view field = dns.substr(0, cut);
    dns = cut == std::string_view::npos ? std::string_view() : dns.substr(cut + 1);
    if (field.empty())
      continue;
    auto server = parseAddress(field);
    if (!server)
      return unexpected("dns: " + server.error());
    s.dns.push_back(*server);
  }
  if (s.dns.empty()) {
    return unexpected(
        std::string("at least one DNS server is required (names resolve over the tunnel only)"));
  }
  constexpr std::int64_t kLowest = std::numeric_limits<int>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<int>::max();
  s.mtu = r.mtu == 0 ? kDefaultMtu : static_cast<int>(std::clamp(r.mtu, kLowest, kHighest));
  return s;
}

std::string deviceConfig(const UpSettings& s, std::string_view endpoint) {
  std::string out;
  out += "private_key=" + s.privateKeyHex + "\n";
  out += "public_key=" + s.peerPublicKeyHex + "\n";
  out += "endpoint=" + std::string(endpoint) + "\n";
  out += "allowed_ip=0.0.0.0/0\n";
  out += "allowed_ip=::/0\n";
  out += "persistent_keepalive_interval=25\n";
  return out;
}

DumpCounters parseDump(std::string_view dump) {
  DumpCounters c;
  while (!dump.empty()) {
    auto nl = dump.find('\n');
    std::string_view line = dump.substr(0, nl);
    dump = nl == std::string_view::npos ? std::string_view() : dump.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size())
      v = 0;
    if (key == "rx_bytes")
      c.rxBytes = v;
    if (key == "tx_bytes")
      c.txBytes = v;
    if (key == "last_handshake_time_sec")
      c.lastHandshakeSec = v;
  }
  return c;
}

}  // namespace tunnel::control
