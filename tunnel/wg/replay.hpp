#pragma once
// Sliding window of received transport counters (RFC 6479): 8192 bits in 64-bit blocks, of
// which the newest 8128 counters are tracked. A counter is checked before decryption and
// committed only after its tag verified, so forged packets cannot move the window.

#include <array>
#include <cstdint>

namespace tunnel::wg {

inline constexpr std::uint64_t kRejectAfterMessages =
    ~std::uint64_t(0) - (1u << 13);  // 2^64-2^13-1
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t(1) << 60;

class ReplayWindow {
 public:
  static constexpr std::size_t kBits = 8192;
  static constexpr std::size_t kBlockBits = 64;
  static constexpr std::size_t kBlocks = kBits / kBlockBits;
  static constexpr std::uint64_t kWindow = kBits - kBlockBits;

  // Whether the counter may still be accepted; does not change the window.
  bool check(std::uint64_t counter) const;
  // Records the counter; false when it was already seen or is out of the window.
  bool commit(std::uint64_t counter);

 private:
  std::array<std::uint64_t, kBlocks> bitmap_{};
  std::uint64_t next_ = 0;  // one more than the greatest counter committed
};

}  // namespace tunnel::wg
