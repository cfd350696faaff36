#include "wg/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace tunnel::wg {

namespace {

// Fetched algorithm objects are shared and immutable; contexts are per thread.
EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* blake2sMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}
EVP_MAC* hmacMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}
const EVP_CIPHER* chacha20() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return c;
}
EVP_MAC* poly1305() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return m;
}

constexpr std::size_t kChachaBlock = 64;

std::array<std::uint8_t, 12> nonceFor(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i)
    n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

void macInto(EVP_MAC* alg, const OSSL_PARAM* params, ByteSpan key, ByteSpan data, std::uint8_t* out,
             std::size_t outLen) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  std::size_t written = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) &&
            EVP_MAC_update(ctx, data.data(), data.size()) &&
            EVP_MAC_final(ctx, out, &written, outLen) && written == outLen;
  EVP_MAC_CTX_free(ctx);
  if (!ok)
    throw std::runtime_error("mac failed");
}

}  // namespace

template <std::size_t N>
void Secret<N>::wipe(void* p, std::size_t n) {
  sodium_memzero(p, n);
}
template struct Secret<32>;

bool cryptoInit() {
  // Only the default provider's algorithms are fetched by name: the legacy tables of every
  // cipher and digest, the error strings and the system configuration (engines, modules) would
  // each fault in code that never runs again, about half a MiB of resident memory.
  constexpr std::uint64_t kLeanInit =
      OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
      OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS;
  return OPENSSL_init_crypto(kLeanInit, nullptr) == 1 && sodium_init() >= 0 && blake2s() &&
         blake2sMac() && hmacMac() && chacha20() && poly1305();
}

Bytes32 hash(std::initializer_list<ByteSpan> parts) {
  Bytes32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex2(ctx, blake2s(), nullptr);
  for (auto p : parts)
    ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok)
    throw std::runtime_error("blake2s failed");
  return out;
}

Bytes16 mac(ByteSpan key, ByteSpan data) {
  Bytes16 out{};
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  macInto(blake2sMac(), params, key, data, out.data(), out.size());
  return out;
}

Bytes32 hmac(ByteSpan key, ByteSpan data) {
  Bytes32 out{};
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  macInto(hmacMac(), params, key, data, out.data(), out.size());
  return out;
}

void kdf(ByteSpan chainingKey, ByteSpan input, std::span<Bytes32*> out) {
  Secret<32> prk(hmac(chainingKey, input));
  Secret<33> block;
  std::size_t prevLen = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    block.bytes[prevLen] = static_cast<std::uint8_t>(i + 1);
    Bytes32 t = hmac(prk.bytes, ByteSpan(block.data(), prevLen + 1));
    *out[i] = t;
    std::memcpy(block.data(), t.data(), 32);
    Secret<32>::wipe(t.data(), t.size());
    prevLen = 32;
  }
}

void aeadSeal(const Bytes32& key, std::uint64_t counter, ByteSpan plain, ByteSpan ad,
              std::uint8_t* out) {
  auto nonce = nonceFor(counter);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                     plain.size(), ad.data(), ad.size(), nullptr,
                                                     nonce.data(), key.data());
}

bool aeadOpen(const Bytes32& key, std::uint64_t counter, ByteSpan sealed, ByteSpan ad,
              std::uint8_t* out) {
  if (sealed.size() < kAeadTag)
    return false;
  const std::size_t n = sealed.size() - kAeadTag;
  auto nonce = nonceFor(counter);
  const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                      out, nullptr, sealed.data(), n, sealed.data() + n, ad.data(), ad.size(),
                      nonce.data(), key.data()) == 0;
  if (!ok && n)
    sodium_memzero(out, n);
  return ok;
}

TransportCipher::TransportCipher(SecretKey key) : key_(std::move(key)) {}

TransportCipher::~TransportCipher() {
  EVP_CIPHER_CTX_free(stream_);
  EVP_MAC_CTX_free(mac_);
  if (!scratch_.empty())
    sodium_memzero(scratch_.data(), scratch_.size());
}

bool TransportCipher::keystream(std::uint64_t counter, const std::uint8_t* in, std::size_t n) {
  if (!keyed_) {
    if (!stream_)
      stream_ = EVP_CIPHER_CTX_new();
    if (!mac_)
      mac_ = EVP_MAC_CTX_new(poly1305());
    keyed_ = stream_ && mac_ &&
             EVP_CipherInit_ex2(stream_, chacha20(), key_.data(), nullptr, 1, nullptr) == 1;
    if (!keyed_)
      return false;
  }
  // Block 0 (the one-time Poly1305 key) and the message's blocks in one call: OpenSSL's
  // widest ChaCha20 path runs only for long inputs and costs the same for 1 KiB as a short
  // path does for one block, so two short extra calls per packet would cost more than the
  // packet itself. Whole blocks are run so that no partial block is left to a further call.
  const std::size_t run = kChachaBlock + ((n + kChachaBlock - 1) & ~(kChachaBlock - 1));
  if (scratch_.size() < run)
    scratch_.resize(run);
  std::memset(scratch_.data(), 0, kChachaBlock);
  if (n)
    std::memcpy(scratch_.data() + kChachaBlock, in, n);
  // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian), then the nonce.
  std::array<std::uint8_t, 16> iv{};
  const auto nonce = nonceFor(counter);
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  int len = 0;
  return EVP_CipherInit_ex2(stream_, nullptr, nullptr, iv.data(), 1, nullptr) == 1 &&
         EVP_EncryptUpdate(stream_, scratch_.data(), &len, scratch_.data(),
                           static_cast<int>(run)) == 1;
}

bool TransportCipher::tag(const std::uint8_t* ciphertext, std::size_t n, std::uint8_t* out) {
  // No associated data: the ciphertext, zeros to a 16-byte boundary, then both lengths.
  std::array<std::uint8_t, 31> trailer{};
  const std::size_t pad = (16 - n % 16) % 16;
  for (int i = 0; i < 8; ++i)
    trailer[pad + 8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  std::size_t written = 0;
  const bool ok = EVP_MAC_init(mac_, scratch_.data(), 32, nullptr) == 1 &&
                  EVP_MAC_update(mac_, ciphertext, n) == 1 &&
                  EVP_MAC_update(mac_, trailer.data(), pad + 16) == 1 &&
                  EVP_MAC_final(mac_, out, &written, kAeadTag) == 1 && written == kAeadTag;
  sodium_memzero(scratch_.data(), 32);
  return ok;
}

void TransportCipher::seal(std::uint64_t counter, ByteSpan plain, std::uint8_t* out) {
  const std::size_t n = plain.size();
  std::uint8_t mac[kAeadTag];
  if (!keystream(counter, plain.data(), n) || !tag(scratch_.data() + kChachaBlock, n, mac))
    throw std::runtime_error("chacha20-poly1305 failed");
  if (n)
    std::memcpy(out, scratch_.data() + kChachaBlock, n);
  std::memcpy(out + n, mac, kAeadTag);
}

bool TransportCipher::open(std::uint64_t counter, ByteSpan sealed, std::uint8_t* out) {
  if (sealed.size() < kAeadTag)
    return false;
  const std::size_t n = sealed.size() - kAeadTag;
  std::uint8_t mac[kAeadTag];
  // Nothing reaches out before the tag has verified.
  const bool ok = keystream(counter, sealed.data(), n) && tag(sealed.data(), n, mac) &&
                  CRYPTO_memcmp(mac, sealed.data() + n, kAeadTag) == 0;
  if (ok && n)
    std::memcpy(out, scratch_.data() + kChachaBlock, n);
  else if (n)
    std::memset(out, 0, n);
  return ok;
}

void xaeadSeal(const Bytes32& key, const std::uint8_t* nonce24, ByteSpan plain, ByteSpan ad,
               std::uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce24, key.data());
}

bool xaeadOpen(const Bytes32& key, const std::uint8_t* nonce24, ByteSpan sealed, ByteSpan ad,
               std::uint8_t* out) {
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(), nonce24,
                                                    key.data()) == 0;
}

bool dh(const SecretKey& priv, const Bytes32& pub, SecretKey& out) {
  // libsodium clamps the scalar and returns -1 for an all-zero shared point.
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

Bytes32 publicKey(const SecretKey& priv) {
  Bytes32 pub{};
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

SecretKey generatePrivateKey() {
  SecretKey k;
  randombytes_buf(k.data(), 32);
  k.bytes[0] &= 248;
  k.bytes[31] = (k.bytes[31] & 127) | 64;
  return k;
}

void randomBytes(std::uint8_t* out, std::size_t n) {
  randombytes_buf(out, n);
}
std::uint32_t randomUniform(std::uint32_t upperBound) {
  return randombytes_uniform(upperBound);
}

bool equalConstantTime(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tunnel::wg
