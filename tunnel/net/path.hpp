#pragma once
// The packet path between the stack and the device, with an optional impairment for tests:
// loss, reordering (a packet held back behind the next one, or for a while) and duplication,
// decided by a
// seeded generator so that a seed always gives the same decisions in the same order.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/net.hpp"

namespace tunnel::net {

class PacketPath {
 public:
  using Forward = std::function<void(std::span<const std::uint8_t>)>;

  PacketPath(asio::any_io_executor executor, std::optional<PathImpairment> impairment,
             std::uint64_t salt, Forward forward);
  ~PacketPath();
  PacketPath(const PacketPath&) = delete;
  PacketPath& operator=(const PacketPath&) = delete;

  void push(std::span<const std::uint8_t> packet);

 private:
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };

  double nextUnit();
  void flushHeld();
  void pass(std::span<const std::uint8_t> packet);
  void releaseDue();
  void armDelay();
  void holdLate(std::span<const std::uint8_t> packet);
  void releaseLate();

  std::optional<PathImpairment> impairment_;
  std::uint64_t state_;
  Forward forward_;
  std::vector<std::uint8_t> held_;
  bool holding_ = false;
  asio::steady_timer flushTimer_;
  std::deque<Delayed> delayed_;
  std::vector<std::vector<std::uint8_t>> spare_;  // buffers of released packets, for reuse
  asio::steady_timer delayTimer_;
  std::deque<Delayed> late_;  // reordered packets held for impairment_->late
  asio::steady_timer lateTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tunnel::net
