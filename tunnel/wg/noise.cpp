#include "wg/noise.hpp"

#include <cstring>

namespace tunnel::wg {

namespace {

ByteSpan span(const SecretKey& k) {
  return ByteSpan(k.bytes);
}

bool mixDh(SymmetricState& st, const SecretKey& priv, const Bytes32& pub) {
  SecretKey shared;
  if (!dh(priv, pub, shared))
    return false;
  st.mixKey(span(shared));
  return true;
}

// "e" in a psk handshake: the ephemeral public key is hashed and mixed into the key.
void mixEphemeral(SymmetricState& st, const Bytes32& ephemeralPublic) {
  st.mixHash(ephemeralPublic);
  st.mixKey(ephemeralPublic);
}

}  // namespace

void SymmetricState::mixHash(ByteSpan data) {
  hash = wg::hash({hash, data});
}

void SymmetricState::mixKey(ByteSpan ikm) {
  Bytes32 ck, k;
  Bytes32* outs[] = {&ck, &k};
  kdf(span(chainingKey), ikm, outs);
  chainingKey = SecretKey(ck);
  key = SecretKey(k);
  SecretKey::wipe(ck.data(), 32);
  SecretKey::wipe(k.data(), 32);
  hasKey = true;
  nonce = 0;
}

void SymmetricState::mixKeyAndHash(ByteSpan ikm) {
  Bytes32 ck, h, k;
  Bytes32* outs[] = {&ck, &h, &k};
  kdf(span(chainingKey), ikm, outs);
  chainingKey = SecretKey(ck);
  mixHash(h);
  key = SecretKey(k);
  SecretKey::wipe(ck.data(), 32);
  SecretKey::wipe(k.data(), 32);
  hasKey = true;
  nonce = 0;
}

void SymmetricState::encryptAndHash(ByteSpan plain, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  if (!hasKey) {
    out.insert(out.end(), plain.begin(), plain.end());
  } else {
    out.resize(at + plain.size() + kAeadTag);
    aeadSeal(key.bytes, nonce++, plain, hash, out.data() + at);
  }
  mixHash(ByteSpan(out.data() + at, out.size() - at));
}

std::optional<std::vector<std::uint8_t>> SymmetricState::decryptAndHash(ByteSpan sealed) {
  std::vector<std::uint8_t> plain;
  if (!hasKey) {
    plain.assign(sealed.begin(), sealed.end());
  } else {
    if (sealed.size() < kAeadTag)
      return std::nullopt;
    plain.resize(sealed.size() - kAeadTag);
    if (!aeadOpen(key.bytes, nonce++, sealed, hash, plain.data()))
      return std::nullopt;
  }
  mixHash(sealed);
  return plain;
}

SymmetricState SymmetricState::copy() const {
  SymmetricState c;
  c.chainingKey = chainingKey.copy();
  c.hash = hash;
  c.key = key.copy();
  c.hasKey = hasKey;
  c.nonce = nonce;
  return c;
}

HandshakeState HandshakeState::copy() const {
  HandshakeState c;
  c.symmetric = symmetric.copy();
  c.localStatic = localStatic.copy();
  c.localStaticPublic = localStaticPublic;
  c.remoteStatic = remoteStatic;
  c.localEphemeral = localEphemeral.copy();
  c.remoteEphemeral = remoteEphemeral;
  c.psk = psk.copy();
  c.initiator = initiator;
  return c;
}

HandshakeState initializeHandshake(std::string_view protocolName, ByteSpan prologue, bool initiator,
                                   SecretKey localStatic, const Bytes32& responderStatic,
                                   SecretKey psk) {
  HandshakeState hs;
  ByteSpan name(reinterpret_cast<const std::uint8_t*>(protocolName.data()), protocolName.size());
  Bytes32 h{};
  if (name.size() <= h.size()) {
    std::memcpy(h.data(), name.data(), name.size());
  } else {
    h = hash({name});
  }
  hs.symmetric.hash = h;
  hs.symmetric.chainingKey = SecretKey(h);
  hs.symmetric.mixHash(prologue);
  hs.initiator = initiator;
  hs.localStatic = std::move(localStatic);
  hs.localStaticPublic = publicKey(hs.localStatic);
  hs.psk = std::move(psk);
  const Bytes32& rs = initiator ? responderStatic : hs.localStaticPublic;
  if (initiator)
    hs.remoteStatic = responderStatic;
  hs.symmetric.mixHash(rs);
  return hs;
}

std::optional<std::vector<std::uint8_t>> writeMessage1(HandshakeState& hs, SecretKey ephemeral,
                                                       ByteSpan payload) {
  auto& st = hs.symmetric;
  std::vector<std::uint8_t> out;
  hs.localEphemeral = std::move(ephemeral);
  Bytes32 e = publicKey(hs.localEphemeral);
  out.insert(out.end(), e.begin(), e.end());
  mixEphemeral(st, e);
  if (!mixDh(st, hs.localEphemeral, hs.remoteStatic))
    return std::nullopt;                         // es
  st.encryptAndHash(hs.localStaticPublic, out);  // s
  if (!mixDh(st, hs.localStatic, hs.remoteStatic))
    return std::nullopt;  // ss
  st.encryptAndHash(payload, out);
  return out;
}

std::optional<std::vector<std::uint8_t>> readMessage1(HandshakeState& hs, ByteSpan message,
                                                      std::size_t payloadSize) {
  auto& st = hs.symmetric;
  constexpr std::size_t kStaticSealed = 32 + kAeadTag;
  if (message.size() != 32 + kStaticSealed + payloadSize + kAeadTag)
    return std::nullopt;
  std::memcpy(hs.remoteEphemeral.data(), message.data(), 32);
  mixEphemeral(st, hs.remoteEphemeral);
  if (!mixDh(st, hs.localStatic, hs.remoteEphemeral))
    return std::nullopt;                                           // es
  auto s = st.decryptAndHash(message.subspan(32, kStaticSealed));  // s
  if (!s)
    return std::nullopt;
  std::memcpy(hs.remoteStatic.data(), s->data(), 32);
  if (!mixDh(st, hs.localStatic, hs.remoteStatic))
    return std::nullopt;  // ss
  return st.decryptAndHash(message.subspan(32 + kStaticSealed));
}

std::optional<std::vector<std::uint8_t>> writeMessage2(HandshakeState& hs, SecretKey ephemeral,
                                                       ByteSpan payload) {
  auto& st = hs.symmetric;
  std::vector<std::uint8_t> out;
  hs.localEphemeral = std::move(ephemeral);
  Bytes32 e = publicKey(hs.localEphemeral);
  out.insert(out.end(), e.begin(), e.end());
  mixEphemeral(st, e);
  if (!mixDh(st, hs.localEphemeral, hs.remoteEphemeral))
    return std::nullopt;  // ee
  if (!mixDh(st, hs.localEphemeral, hs.remoteStatic))
    return std::nullopt;           // se
  st.mixKeyAndHash(span(hs.psk));  // psk
  st.encryptAndHash(payload, out);
  return out;
}

std::optional<std::vector<std::uint8_t>> readMessage2(HandshakeState& hs, ByteSpan message) {
  auto& st = hs.symmetric;
  if (message.size() < 32 + kAeadTag)
    return std::nullopt;
  std::memcpy(hs.remoteEphemeral.data(), message.data(), 32);
  mixEphemeral(st, hs.remoteEphemeral);
  if (!mixDh(st, hs.localEphemeral, hs.remoteEphemeral))
    return std::nullopt;  // ee
  if (!mixDh(st, hs.localStatic, hs.remoteEphemeral))
    return std::nullopt;           // se
  st.mixKeyAndHash(span(hs.psk));  // psk
  return st.decryptAndHash(message.subspan(32));
}

TransportKeys split(const HandshakeState& hs) {
  Bytes32 k1, k2;
  Bytes32* outs[] = {&k1, &k2};
  kdf(span(hs.symmetric.chainingKey), ByteSpan(), outs);
  TransportKeys keys;
  keys.send = SecretKey(hs.initiator ? k1 : k2);
  keys.receive = SecretKey(hs.initiator ? k2 : k1);
  SecretKey::wipe(k1.data(), 32);
  SecretKey::wipe(k2.data(), 32);
  return keys;
}

}  // namespace tunnel::wg
