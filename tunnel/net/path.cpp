#include "net/path.hpp"

namespace tunnel::net {

namespace {
// A held packet goes out at the latest this long after it was held.
constexpr std::chrono::milliseconds kHoldLimit{3};
constexpr std::size_t kSpareBuffers = 4096;
}  // namespace

PacketPath::PacketPath(asio::any_io_executor executor, std::optional<PathImpairment> impairment,
                       std::uint64_t salt, Forward forward)
    : impairment_(impairment),
      state_((impairment ? impairment->seed : 0) ^ salt),
      forward_(std::move(forward)),
      flushTimer_(executor),
      delayTimer_(executor),
      lateTimer_(executor) {}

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
  if (reorder < impairment_->reorder && impairment_->late.count() > 0) {
    holdLate(packet);
    return;
  }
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
  pass(packet);
  if (duplicate < impairment_->duplicate)
    pass(packet);
  flushHeld();
}

void PacketPath::flushHeld() {
  if (!holding_)
    return;
  holding_ = false;
  flushTimer_.cancel();
  pass(held_);
}

void PacketPath::pass(std::span<const std::uint8_t> packet) {
  if (impairment_->delay.count() <= 0) {
    forward_(packet);
    return;
  }
  std::vector<std::uint8_t> bytes;
  if (!spare_.empty()) {
    bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  bytes.assign(packet.begin(), packet.end());
  const auto due = std::chrono::steady_clock::now() + impairment_->delay;
  const bool idle = delayed_.empty();
  delayed_.push_back({due, std::move(bytes)});
  if (idle)
    armDelay();
}

void PacketPath::armDelay() {
  delayTimer_.expires_at(delayed_.front().due);
  delayTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](std::error_code ec) {
    if (!ec && !alive.expired())
      releaseDue();
  });
}

void PacketPath::releaseDue() {
  const auto now = std::chrono::steady_clock::now();
  while (!delayed_.empty() && delayed_.front().due <= now) {
    Delayed d = std::move(delayed_.front());
    delayed_.pop_front();
    forward_(d.bytes);
    if (spare_.size() < kSpareBuffers)
      spare_.push_back(std::move(d.bytes));
  }
  if (!delayed_.empty())
    armDelay();
}

void PacketPath::holdLate(std::span<const std::uint8_t> packet) {
  const bool idle = late_.empty();
  late_.push_back({std::chrono::steady_clock::now() + impairment_->late,
                   std::vector<std::uint8_t>(packet.begin(), packet.end())});
  if (!idle)
    return;
  lateTimer_.expires_at(late_.front().due);
  lateTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](std::error_code ec) {
    if (!ec && !alive.expired())
      releaseLate();
  });
}

void PacketPath::releaseLate() {
  const auto now = std::chrono::steady_clock::now();
  while (!late_.empty() && late_.front().due <= now) {
    pass(late_.front().bytes);
    late_.pop_front();
  }
  if (late_.empty())
    return;
  lateTimer_.expires_at(late_.front().due);
  lateTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](std::error_code ec) {
    if (!ec && !alive.expired())
      releaseLate();
  });
}

}  // namespace tunnel::net
