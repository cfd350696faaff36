#include "net/path.hpp"

#include <chrono>

namespace tunnel::net {

namespace {
// A held packet goes out at the latest this long after it was held.
constexpr std::chrono::milliseconds kHoldLimit{3};
}  // namespace

PacketPath::PacketPath(asio::any_io_executor executor, std::optional<PathImpairment> impairment,
                       std::uint64_t salt, Forward forward)
    : impairment_(impairment),
      state_((impairment ? impairment->seed : 0) ^ salt),
      forward_(std::move(forward)),
      flushTimer_(executor) {}

PacketPath::~PacketPath() {
  *alive_ = false;
}

double PacketPath::nextUnit() {
  // splitmix64
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);
}

void PacketPath::push(std::span<const std::uint8_t> packet) {
  if (!impairment_) {
    forward_(packet);
    return;
  }
  const double loss = nextUnit(), reorder = nextUnit(), duplicate = nextUnit();
  if (loss < impairment_->loss)
    return;
  if (reorder < impairment_->reorder && !holding_) {
    held_.assign(packet.begin(), packet.end());
    holding_ = true;
    flushTimer_.expires_after(kHoldLimit);
    flushTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](std::error_code ec) {
      if (!ec && !alive.expired())
        flushHeld();
    });
    return;
  }
  forward_(packet);
  if (duplicate < impairment_->duplicate)
    forward_(packet);
  flushHeld();
}

void PacketPath::flushHeld() {
  if (!holding_)
    return;
  holding_ = false;
  flushTimer_.cancel();
  forward_(held_);
}

}  // namespace tunnel::net
