// The transport cipher, which lays the AEAD out itself, against libsodium's one-shot
// construction: both must give the same bytes and refuse the same damage.

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "wg/crypto.hpp"

namespace tunnel::wg {
namespace {

static_assert(!std::is_copy_constructible_v<SecretKey> && !std::is_copy_assignable_v<SecretKey>,
              "a key is moved or copied by name");

TEST(Secret, AMoveLeavesTheBytesInOnePlaceAndACopyIsNamed) {
  // Reading the moved-from keys is the point here: their bytes must be gone.
  Bytes32 raw{};
  raw.fill(0x5a);
  SecretKey a(raw);
  SecretKey b(std::move(a));
  EXPECT_EQ(b.bytes, raw);
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_EQ(a.bytes, Bytes32{}) << "the moved-from key must be wiped";
  SecretKey c;
  c = std::move(b);
  EXPECT_EQ(c.bytes, raw);
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_EQ(b.bytes, Bytes32{});
  c = std::move(c);
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_EQ(c.bytes, raw) << "a move onto itself keeps the key";
  SecretKey d = c.copy();
  EXPECT_EQ(d.bytes, raw);
  EXPECT_EQ(c.bytes, raw);
}

TEST(TransportCipher, SealsAsTheOneShotConstructionAndOpensOnlyIntactMessages) {
  ASSERT_TRUE(cryptoInit());
  Bytes32 raw{};
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(0xa0 + i);
  const SecretKey key(raw);
  TransportCipher sealer(key.copy()), opener(key.copy());
  // Around the 16-byte padding and the 64-byte blocks, an empty keepalive and full segments;
  // counters high enough to use every nonce byte.
  const std::size_t sizes[] = {0, 15, 16, 48, 63, 64, 65, 496, 1408, 1420, 1472, 9000};
  std::uint64_t counter = 0x0102030405060708ull;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    ++counter;
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i)
      plain[i] = static_cast<std::uint8_t>(i * 31 + size);
    std::vector<std::uint8_t> expected(size + kAeadTag);
    aeadSeal(raw, counter, plain, ByteSpan(), expected.data());

    std::vector<std::uint8_t> sealed(plain);
    sealed.resize(size + kAeadTag);
    sealer.seal(counter, ByteSpan(sealed.data(), size), sealed.data());  // in place
    ASSERT_EQ(sealed, expected);

    std::vector<std::uint8_t> opened(sealed);
    ASSERT_TRUE(opener.open(counter, opened, opened.data()));  // in place
    opened.resize(size);
    EXPECT_EQ(opened, plain);

    std::vector<std::uint8_t> out(size, 0xee);
    EXPECT_FALSE(opener.open(counter + 1, sealed, out.data())) << "wrong counter";
    EXPECT_EQ(out, std::vector<std::uint8_t>(size, 0)) << "a refused message leaves nothing";
    for (std::size_t at : {std::size_t{0}, size / 2, size + kAeadTag - 1}) {
      std::vector<std::uint8_t> damaged(sealed);
      damaged[at] ^= 0x40;
      EXPECT_FALSE(opener.open(counter, damaged, out.data())) << "flipped byte " << at;
    }
  }
}

}  // namespace
}  // namespace tunnel::wg
