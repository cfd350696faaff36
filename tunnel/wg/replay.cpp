#include "wg/replay.hpp"

namespace tunnel::wg {

namespace {
std::uint64_t bitOf(std::uint64_t counter) {
  return std::uint64_t(1) << (counter % ReplayWindow::kBlockBits);
}
std::size_t blockOf(std::uint64_t counter) {
  return (counter / ReplayWindow::kBlockBits) % ReplayWindow::kBlocks;
}
}  // namespace

bool ReplayWindow::check(std::uint64_t counter) const {
  if (counter >= kRejectAfterMessages)
    return false;
  if (counter >= next_)
    return true;
  if (counter + kWindow < next_)
    return false;
  return (bitmap_[blockOf(counter)] & bitOf(counter)) == 0;
}

bool ReplayWindow::commit(std::uint64_t counter) {
  if (!check(counter))
    return false;
  if (counter >= next_) {
    if (next_ > 0) {
      std::uint64_t top = (next_ - 1) / kBlockBits;
      std::uint64_t fresh = counter / kBlockBits;
      std::uint64_t clear = fresh - top < kBlocks ? fresh - top : kBlocks;
      for (std::uint64_t i = 1; i <= clear; ++i)
        bitmap_[(top + i) % kBlocks] = 0;
    }
    next_ = counter + 1;
  }
  bitmap_[blockOf(counter)] |= bitOf(counter);
  return true;
}

}  // namespace tunnel::wg
