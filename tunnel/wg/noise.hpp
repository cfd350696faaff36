#pragma once
// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake, both sides, as plain state and
// functions. Prologue, pre-shared key and ephemeral keys come from the caller so the
// published test vectors can drive it; WireGuard fills them in (message.hpp).
//
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se, psk

#include <optional>
#include <string_view>
#include <vector>

#include "wg/crypto.hpp"

namespace tunnel::wg {

struct SymmetricState {
  SecretKey chainingKey;
  Bytes32 hash{};
  SecretKey key;
  bool hasKey = false;
  std::uint64_t nonce = 0;

  SymmetricState copy() const;
  void mixHash(ByteSpan data);
  void mixKey(ByteSpan ikm);
  void mixKeyAndHash(ByteSpan ikm);
  // Appends the ciphertext (or the plaintext while there is no key yet) to out.
  void encryptAndHash(ByteSpan plain, std::vector<std::uint8_t>& out);
  std::optional<std::vector<std::uint8_t>> decryptAndHash(ByteSpan sealed);
};

struct TransportKeys {
  SecretKey send;
  SecretKey receive;
};

struct HandshakeState {
  SymmetricState symmetric;
  SecretKey localStatic;
  Bytes32 localStaticPublic{};
  Bytes32 remoteStatic{};  // known before message 1 on the initiator, learnt by the responder
  SecretKey localEphemeral;
  Bytes32 remoteEphemeral{};
  SecretKey psk;
  bool initiator = false;

  // The keys move only; a caller that needs to try a message and keep the state asks for this.
  HandshakeState copy() const;
};

// Starts either side. The initiator knows the responder's static key from the start.
HandshakeState initializeHandshake(std::string_view protocolName, ByteSpan prologue, bool initiator,
                                   SecretKey localStatic, const Bytes32& responderStatic,
                                   SecretKey psk);

// The four message steps. Each returns nothing when a DH result is all zero or a tag fails;
// the state is then unusable.
std::optional<std::vector<std::uint8_t>> writeMessage1(HandshakeState& hs, SecretKey ephemeral,
                                                       ByteSpan payload);
std::optional<std::vector<std::uint8_t>> readMessage1(HandshakeState& hs, ByteSpan message,
                                                      std::size_t payloadSize);
std::optional<std::vector<std::uint8_t>> writeMessage2(HandshakeState& hs, SecretKey ephemeral,
                                                       ByteSpan payload);
std::optional<std::vector<std::uint8_t>> readMessage2(HandshakeState& hs, ByteSpan message);

// The transport keys for this side, after message 2.
TransportKeys split(const HandshakeState& hs);

}  // namespace tunnel::wg
