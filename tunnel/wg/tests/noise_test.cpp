// The Noise core against the published IKpsk2 vector: both sides, every message, the final
// handshake hash and the transport keys in both directions.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "wg/noise.hpp"

namespace tunnel::wg {
namespace {

// Takes two digits at a time, so "0aff" gives 10 and 255. An odd last digit is ignored, and stoi
// throws if a pair does not start with a hex digit.
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}
// The text must decode to no more bytes than K holds, because the copy does not check. A shorter
// text leaves the rest of K as it was constructed.
template <typename K>
K key(const std::string& hex) {
  K k;
  auto b = unhex(hex);
  std::copy(b.begin(), b.end(), k.data());
  return k;
}

TEST(NoiseVector, IKpsk2HandshakeAndTransportMatchPublishedVector) {
  ASSERT_TRUE(cryptoInit());
  std::ifstream in(std::string(TEST_DATA_DIR) + "/noise_ikpsk2_25519_chachapoly_blake2s.json");
  ASSERT_TRUE(in) << "vector file missing";
  auto v = nlohmann::json::parse(in)["vectors"][0];
  auto prologue = unhex(v["init_prologue"]);
  auto psk = key<SecretKey>(v["init_psks"][0]);
  auto initStatic = key<SecretKey>(v["init_static"]);
  auto respStatic = key<SecretKey>(v["resp_static"]);
  auto rs = key<Bytes32>(v["init_remote_static"]);
  // Checks the vector against itself first: the key the initiator expects must belong to the
  // responder's private key. Otherwise a later mismatch would be hard to place.
  ASSERT_EQ(publicKey(respStatic), rs);
  const auto& msgs = v["messages"];

  auto init = initializeHandshake(v["protocol_name"].get<std::string>(), prologue, true,
                                  initStatic.copy(), rs, psk.copy());
  // The responder starts with an empty remote key, because in this pattern it learns the
  // initiator's static key from message 1. Keys are passed as explicit copies since the test uses
  // them again.
  auto resp = initializeHandshake(v["protocol_name"].get<std::string>(), prologue, false,
                                  respStatic.copy(), Bytes32{}, psk.copy());

  // The ephemeral key comes from the vector and not from the random generator; without that the
  // ciphertext could not be compared byte for byte.
  auto m1 = writeMessage1(init, key<SecretKey>(v["init_ephemeral"]), unhex(msgs[0]["payload"]));
  ASSERT_TRUE(m1);
  EXPECT_EQ(*m1, unhex(msgs[0]["ciphertext"])) << "message 1 differs";
  auto p1 = readMessage1(resp, *m1, unhex(msgs[0]["payload"]).size());
  ASSERT_TRUE(p1) << "responder refused message 1";
  EXPECT_EQ(*p1, unhex(msgs[0]["payload"]));
  EXPECT_EQ(resp.remoteStatic, publicKey(initStatic)) << "responder learnt the wrong static";

  auto m2 = writeMessage2(resp, key<SecretKey>(v["resp_ephemeral"]), unhex(msgs[1]["payload"]));
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m2, unhex(msgs[1]["ciphertext"])) << "message 2 differs";
  auto p2 = readMessage2(init, *m2);
  ASSERT_TRUE(p2) << "initiator refused message 2";
  EXPECT_EQ(*p2, unhex(msgs[1]["payload"]));

  auto hh = key<Bytes32>(v["handshake_hash"]);
  EXPECT_EQ(init.symmetric.hash, hh);
  EXPECT_EQ(resp.symmetric.hash, hh);

  // The keys are mirrored: what one side sends with, the other receives with.
  auto ik = split(init), rk = split(resp);
  EXPECT_EQ(ik.send.bytes, rk.receive.bytes);
  // Each direction counts its own nonces from 0. Messages alternate from index 2 on, so 2 is the
  // initiator's nonce 0, 3 the responder's nonce 0 and 4 the initiator's nonce 1.
  std::uint64_t initNonce = 0, respNonce = 0;
  for (std::size_t i = 2; i < msgs.size(); ++i) {
    bool fromInit = i % 2 == 0;
    auto payload = unhex(msgs[i]["payload"]);
    // Room for the tag that sealing adds to the payload.
    std::vector<std::uint8_t> out(payload.size() + kAeadTag);
    const auto& k = fromInit ? ik.send : rk.send;
    aeadSeal(k.bytes, fromInit ? initNonce++ : respNonce++, payload, ByteSpan(), out.data());
    EXPECT_EQ(out, unhex(msgs[i]["ciphertext"])) << "transport message " << i;
  }
}

TEST(NoiseVector, TamperedMessageIsRefusedAndLowOrderKeyRejected) {
  ASSERT_TRUE(cryptoInit());
  auto s = generatePrivateKey(), r = generatePrivateKey();
  SecretKey psk;
  std::vector<std::uint8_t> prologue{1, 2, 3};
  auto init = initializeHandshake("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s", prologue, true, s.copy(),
                                  publicKey(r), psk.copy());
  auto m1 = writeMessage1(init, generatePrivateKey(), std::vector<std::uint8_t>(12, 7));
  ASSERT_TRUE(m1);
  (*m1)[40] ^= 1;
  // Same keys and prologue as the initiator expects, so the flipped bit is the only reason to
  // refuse. Byte 40 lies behind the 32-byte ephemeral key, inside the encrypted static key.
  auto resp = initializeHandshake("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s", prologue, false,
                                  r.copy(), Bytes32{}, psk.copy());
  EXPECT_FALSE(readMessage1(resp, *m1, 12)) << "a flipped bit must fail the tag";

  // The all-zero point gives an all-zero DH result, which must be refused.
  auto bad = initializeHandshake("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s", prologue, true, s.copy(),
                                 Bytes32{}, psk.copy());
  EXPECT_FALSE(writeMessage1(bad, generatePrivateKey(), {}));
}

}  // namespace
}  // namespace tunnel::wg
