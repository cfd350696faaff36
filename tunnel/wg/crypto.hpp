#pragma once
// The primitives of the WireGuard construction, each a thin call into libsodium or OpenSSL.
// Nothing here is hand-written cryptography; only the transport cipher lays out RFC 8439's
// AEAD itself, from the libraries' ChaCha20 and Poly1305.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace tunnel::wg {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;
using ByteSpan = std::span<const std::uint8_t>;

constexpr std::size_t kAeadTag = 16;
constexpr std::size_t kXNonce = 24;

// A secret of N bytes that wipes itself when it goes away. It moves but does not copy, so the
// bytes live in one place at a time; a second holder asks for copy() by name. A move wipes the
// source.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  explicit Secret(const std::array<std::uint8_t, N>& b) : bytes(b) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes(o.bytes) { wipe(o.bytes.data(), N); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes = o.bytes;
      wipe(o.bytes.data(), N);
    }
    return *this;
  }
  ~Secret() { wipe(bytes.data(), N); }
  Secret copy() const { return Secret(bytes); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static void wipe(void* p, std::size_t n);
};
using SecretKey = Secret<32>;

// Must run once before any other call here (initialises libsodium).
bool cryptoInit();

// BLAKE2s-256 of the concatenation of parts.
Bytes32 hash(std::initializer_list<ByteSpan> parts);
// Keyed BLAKE2s with a 16-byte output (WireGuard's MAC).
Bytes16 mac(ByteSpan key, ByteSpan data);
// HMAC over BLAKE2s-256.
Bytes32 hmac(ByteSpan key, ByteSpan data);
// HKDF over HMAC-BLAKE2s: fills out.size() (1 to 3) outputs.
void kdf(ByteSpan chainingKey, ByteSpan input, std::span<Bytes32*> out);

// ChaCha20-Poly1305 (IETF) with the 96-bit nonce 0^32 || little-endian counter.
// out must hold plain.size() + 16 bytes and may be plain itself (sealing in place).
void aeadSeal(const Bytes32& key, std::uint64_t counter, ByteSpan plain, ByteSpan ad,
              std::uint8_t* out);
// out must hold sealed.size() - 16 bytes and may be sealed itself; false when the tag does
// not verify (out is then zeroed).
bool aeadOpen(const Bytes32& key, std::uint64_t counter, ByteSpan sealed, ByteSpan ad,
              std::uint8_t* out);

// The same construction for the transport messages of one session key, without associated
// data, laid out as RFC 8439 does from OpenSSL's ChaCha20 and Poly1305: keyed once, then per
// packet one ChaCha20 run (the Poly1305 key and the message together) and one MAC. Owned by
// one thread.
class TransportCipher {
 public:
  explicit TransportCipher(SecretKey key);
  ~TransportCipher();
  TransportCipher(const TransportCipher&) = delete;
  TransportCipher& operator=(const TransportCipher&) = delete;

  // As aeadSeal and aeadOpen, with the same in-place rules.
  void seal(std::uint64_t counter, ByteSpan plain, std::uint8_t* out);
  bool open(std::uint64_t counter, ByteSpan sealed, std::uint8_t* out);

 private:
  // Leaves in scratch_ block 0's key stream, then the n bytes of in XORed with the key stream.
  bool keystream(std::uint64_t counter, const std::uint8_t* in, std::size_t n);
  // The Poly1305 tag of n bytes of ciphertext under the key at the start of scratch_, which it
  // then wipes.
  bool tag(const std::uint8_t* ciphertext, std::size_t n, std::uint8_t* out);

  SecretKey key_;
  evp_cipher_ctx_st* stream_ = nullptr;  // made on the first packet
  evp_mac_ctx_st* mac_ = nullptr;
  bool keyed_ = false;  // both contexts made and the cipher keyed
  std::vector<std::uint8_t> scratch_;
};

// XChaCha20-Poly1305 for cookie replies.
void xaeadSeal(const Bytes32& key, const std::uint8_t* nonce24, ByteSpan plain, ByteSpan ad,
               std::uint8_t* out);
bool xaeadOpen(const Bytes32& key, const std::uint8_t* nonce24, ByteSpan sealed, ByteSpan ad,
               std::uint8_t* out);

// X25519. dh() refuses an all-zero result (a low-order public key).
bool dh(const SecretKey& priv, const Bytes32& pub, SecretKey& out);
Bytes32 publicKey(const SecretKey& priv);
SecretKey generatePrivateKey();

void randomBytes(std::uint8_t* out, std::size_t n);
std::uint32_t randomUniform(std::uint32_t upperBound);
bool equalConstantTime(ByteSpan a, ByteSpan b);

}  // namespace tunnel::wg
