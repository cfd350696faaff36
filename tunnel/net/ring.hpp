#pragma once
// A byte ring addressed by offset from its head. Bytes past size() may be written ahead of
// time (out-of-order TCP data) and made readable later with commit(). Capacity is a power of
// two and grows on demand, keeping everything within the old capacity in place.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace tunnel::net {

class ByteRing {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buf_.size(); }

  // The capacity reserve(n) leaves.
  std::size_t capacityFor(std::size_t n) const {
    if (n <= buf_.size())
      return buf_.size();
    std::size_t cap = std::max<std::size_t>(buf_.size(), 4096);
    while (cap < n)
      cap *= 2;
    return cap;
  }

  // Makes room for offsets [0, n).
  void reserve(std::size_t n) {
    if (n <= buf_.size())
      return;
    std::vector<std::uint8_t> next(capacityFor(n));
    copyOut(0, buf_.size(), next.data());
    buf_.swap(next);
    head_ = 0;
  }

  // Writes data at logical offset; reserve() must have made room.
  void writeAt(std::size_t offset, std::span<const std::uint8_t> data) {
    const std::size_t mask = buf_.size() - 1;
    const std::size_t start = (head_ + offset) & mask;
    const std::size_t first = std::min(data.size(), buf_.size() - start);
    std::memcpy(buf_.data() + start, data.data(), first);
    std::memcpy(buf_.data(), data.data() + first, data.size() - first);
  }

  void append(std::span<const std::uint8_t> data) {
    reserve(size_ + data.size());
    writeAt(size_, data);
    size_ += data.size();
  }
  void commit(std::size_t n) { size_ += n; }

  // The bytes [offset, offset + len) as up to two contiguous pieces.
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> peek(
      std::size_t offset, std::size_t len) const {
    if (len == 0)
      return {};
    const std::size_t mask = buf_.size() - 1;
    const std::size_t start = (head_ + offset) & mask;
    const std::size_t first = std::min(len, buf_.size() - start);
    return {std::span(buf_.data() + start, first), std::span(buf_.data(), len - first)};
  }

  std::size_t read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size_);
    copyOut(0, n, out.data());
    consume(n);
    return n;
  }

  void consume(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0)
      return;
    head_ = (head_ + n) & (buf_.size() - 1);
    size_ -= n;
  }

  // Frees the storage of an empty ring.
  void release() {
    if (size_ != 0)
      return;
    std::vector<std::uint8_t>().swap(buf_);
    head_ = 0;
  }

 private:
  void copyOut(std::size_t offset, std::size_t len, std::uint8_t* out) const {
    auto [a, b] = peek(offset, len);
    if (!a.empty())
      std::memcpy(out, a.data(), a.size());
    if (!b.empty())
      std::memcpy(out + a.size(), b.data(), b.size());
  }

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tunnel::net
