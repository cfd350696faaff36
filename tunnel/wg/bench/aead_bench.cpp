// Cost of sealing and opening one transport datagram, by packet size: the device's own
// TransportCipher (one ChaCha20 run per packet, then Poly1305) beside the libraries' whole
// constructions, OpenSSL's EVP ChaCha20-Poly1305 (one keyed context, only the nonce set per
// packet) and libsodium's detached ChaCha20-Poly1305.
//
// usage: aead_bench [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <vector>

#include "wg/crypto.hpp"

namespace {

using tunnel::wg::Bytes32;
using tunnel::wg::kAeadTag;

// A full data segment at the default MTU, sizes between, and a pure ACK after padding.
constexpr long kSizes[] = {1420, 512, 256, 64};

Bytes32 benchKey() {
  Bytes32 k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

std::array<std::uint8_t, 12> nonceOf(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i)
    n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void ownSeal(benchmark::State& state) {
  tunnel::wg::TransportCipher cipher{tunnel::wg::SecretKey(benchKey())};
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)) + kAeadTag, 0x5a);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    cipher.seal(counter++, std::span(buf.data(), buf.size() - kAeadTag), buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  setBytes(state);
}

void ownOpen(benchmark::State& state) {
  const Bytes32 key = benchKey();
  tunnel::wg::TransportCipher cipher{tunnel::wg::SecretKey(key)};
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> sealed(n + kAeadTag, 0x5a), plain(n);
  tunnel::wg::aeadSeal(key, 9, std::span(sealed.data(), n), {}, sealed.data());
  for (auto _ : state) {
    if (!cipher.open(9, sealed, plain.data()))
      state.SkipWithError("tag did not verify");
    benchmark::DoNotOptimize(plain.data());
  }
  setBytes(state);
}

void evpSeal(benchmark::State& state) {
  const Bytes32 key = benchKey();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)) + kAeadTag, 0x5a);
  const std::size_t n = buf.size() - kAeadTag;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto nonce = nonceOf(0);
  EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce.data(), 1, nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    nonce = nonceOf(counter++);
    int len = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, buf.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTag, buf.data() + n);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  setBytes(state);
}

void sodiumSeal(benchmark::State& state) {
  const Bytes32 key = benchKey();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)) + kAeadTag, 0x5a);
  const std::size_t n = buf.size() - kAeadTag;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = nonceOf(counter++);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + n, nullptr,
                                                       buf.data(), n, nullptr, 0, nullptr,
                                                       nonce.data(), key.data());
    benchmark::DoNotOptimize(buf.data());
  }
  setBytes(state);
}

void sodiumOpen(benchmark::State& state) {
  const Bytes32 key = benchKey();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> sealed(n + kAeadTag, 0x5a), plain(n);
  auto nonce = nonceOf(9);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + n, nullptr,
                                                     sealed.data(), n, nullptr, 0, nullptr,
                                                     nonce.data(), key.data());
  for (auto _ : state) {
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, sealed.data(), n,
                                                           sealed.data() + n, nullptr, 0,
                                                           nonce.data(), key.data()) != 0)
      state.SkipWithError("tag did not verify");
    benchmark::DoNotOptimize(plain.data());
  }
  setBytes(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (long s : kSizes)
    b->Arg(s);
}

BENCHMARK(ownSeal)->Apply(sizes);
BENCHMARK(ownOpen)->Apply(sizes);
BENCHMARK(evpSeal)->Apply(sizes);
BENCHMARK(sodiumSeal)->Apply(sizes);
BENCHMARK(sodiumOpen)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  if (!tunnel::wg::cryptoInit())
    return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
