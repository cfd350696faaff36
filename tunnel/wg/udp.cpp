#include "wg/udp.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace tunnel::wg {

namespace {
constexpr std::size_t kBatch = 32;
constexpr std::size_t kDatagramCapacity = 9216;
// With receive offload one message holds a run of datagrams coalesced by the kernel.
constexpr std::size_t kCoalescedBatch = 16;
constexpr std::size_t kCoalescedCapacity = 65535;
// What one segmented send may carry: the kernel's segment limit and an IP packet's size.
constexpr std::size_t kSegmentsMost = 64;
constexpr std::size_t kSegmentedBytesMost = 65000;
constexpr std::size_t kMaxBacklog = 8192;
// Buffers of sent datagrams kept for reuse: about what a few busy turns of the loop send.
constexpr std::size_t kSpareBuffers = 512;
constexpr int kSocketBuffer = 4 << 20;

union SegmentControl {
  cmsghdr align;
  char bytes[CMSG_SPACE(sizeof(int))];
};

// Bursts at line rate overflow the default buffers long before the loop gets round to them.
void enlargeBuffers(asio::ip::udp::socket& socket) {
  int fd = socket.native_handle();
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      ::setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

bool enableReceiveOffload(asio::ip::udp::socket& socket) {
  int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// The segment size of a coalesced message, or its whole length when it is one datagram.
std::size_t segmentSize(const msghdr& h, std::size_t length) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0)
        return static_cast<std::size_t>(size);
    }
  }
  return length;
}

bool offloadRefused(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}
}  // namespace

UdpBind::UdpBind(asio::any_io_executor executor, Receiver receiver, BatchDone batchDone)
    : executor_(executor),
      receiver_(std::move(receiver)),
      batchDone_(std::move(batchDone)),
      v4_(executor),
      v6_(executor) {}

Expected<void> UdpBind::open(std::uint16_t port, std::weak_ptr<void> owner) {
  owner_ = owner;
  std::error_code ec;
  v4_.open(asio::ip::udp::v4(), ec);
  if (!ec)
    v4_.bind({asio::ip::address_v4::any(), port}, ec);
  if (ec) {
    v4_.close(ec);
    return unexpected("udp bind: " + ec.message());
  }
  port_ = v4_.local_endpoint(ec).port();
  std::error_code ec6;
  v6_.open(asio::ip::udp::v6(), ec6);
  if (!ec6)
    v6_.set_option(asio::ip::v6_only(true), ec6);
  if (!ec6)
    v6_.bind({asio::ip::address_v6::any(), port_}, ec6);
  if (ec6)
    v6_.close(ec6);
  enlargeBuffers(v4_);
  if (v6_.is_open())
    enlargeBuffers(v6_);
  v4_.non_blocking(true, ec);
  if (v6_.is_open())
    v6_.non_blocking(true, ec6);
  open_ = true;
  asio::co_spawn(executor_, receiveLoop(v4_, owner.lock()), asio::detached);
  if (v6_.is_open())
    asio::co_spawn(executor_, receiveLoop(v6_, owner.lock()), asio::detached);
  return {};
}

asio::awaitable<void> UdpBind::receiveLoop(asio::ip::udp::socket& socket,
                                           [[maybe_unused]] std::shared_ptr<void> owner) {
  const bool coalesced = enableReceiveOffload(socket);
  const std::size_t batch = coalesced ? kCoalescedBatch : kBatch;
  const std::size_t capacity = coalesced ? kCoalescedCapacity : kDatagramCapacity;
  // Left uninitialised: an idle tunnel touches none of it.
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[batch * capacity]);
  std::vector<mmsghdr> headers(batch);
  std::vector<iovec> iovs(batch);
  std::vector<sockaddr_storage> addrs(batch);
  std::vector<SegmentControl> controls(batch);
  while (open_ && socket.is_open()) {
    std::error_code ec;
    co_await socket.async_wait(asio::socket_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !open_)
      break;
    for (;;) {
      for (std::size_t i = 0; i < batch; ++i) {
        iovs[i] = {storage.get() + i * capacity, capacity};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &iovs[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &addrs[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        if (coalesced) {
          headers[i].msg_hdr.msg_control = controls[i].bytes;
          headers[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
      }
      int n = ::recvmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(batch),
                         MSG_DONTWAIT, nullptr);
      if (n <= 0)
        break;
      for (int i = 0; i < n && open_; ++i) {
        const msghdr& h = headers[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC)
          continue;
        asio::ip::udp::endpoint from;
        std::memcpy(from.data(), &addrs[i],
                    std::min<std::size_t>(h.msg_namelen, sizeof(sockaddr_storage)));
        const std::uint8_t* bytes = storage.get() + i * capacity;
        const std::size_t length = headers[i].msg_len;
        const std::size_t segment = segmentSize(h, length);
        for (std::size_t at = 0; at < length && open_; at += segment)
          receiver_(ByteSpan(bytes + at, std::min(segment, length - at)), from);
      }
      if (!open_)
        co_return;
      batchDone_();
      if (static_cast<std::size_t>(n) < batch)
        break;
    }
  }
}

void UdpBind::queue(std::vector<std::uint8_t>&& datagram, const asio::ip::udp::endpoint& to) {
  // Beyond this backlog the socket has been full for a while; drop as the network would.
  if (!open_ || outgoing_.size() >= kMaxBacklog)
    return;
  outgoing_.push_back({std::move(datagram), to});
  // Everything queued during this turn leaves together.
  if (!flushPosted_ && !waitingWritable_) {
    flushPosted_ = true;
    asio::post(executor_, [this, keep = owner_.lock()] { flush(); });
  }
}

std::vector<std::uint8_t> UdpBind::spareBuffer() {
  if (spare_.empty())
    return {};
  std::vector<std::uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

asio::ip::udp::socket& UdpBind::socketFor(const asio::ip::udp::endpoint& to) {
  return to.address().is_v4() ? v4_ : v6_;
}

void UdpBind::flush() {
  flushPosted_ = false;
  std::size_t done = 0;
  while (open_ && done < outgoing_.size()) {
    auto& socket = socketFor(outgoing_[done].to);
    if (!socket.is_open()) {
      ++done;  // no socket of that family on this host
      continue;
    }
    std::size_t n = 1;
    while (done + n < outgoing_.size() && &socketFor(outgoing_[done + n].to) == &socket)
      ++n;
    const long sent = sendRun(socket, done, n);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      waitWritable(socket);
      break;
    } else if (errno != EINTR) {
      ++done;  // refused by the network (unreachable, too big): that datagram is lost
    }
  }
  for (std::size_t i = 0; i < done && spare_.size() < kSpareBuffers; ++i)
    spare_.push_back(std::move(outgoing_[i].bytes));
  outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<long>(done));
}

long UdpBind::sendRun(asio::ip::udp::socket& socket, std::size_t first, std::size_t count) {
  // Each message is a run of datagrams to one endpoint, all of one size but the last, which
  // the kernel cuts apart again (UDP_SEGMENT); without offload each datagram is one message.
  std::array<mmsghdr, kBatch> headers{};
  std::array<SegmentControl, kBatch> controls{};
  std::array<std::size_t, kBatch> carried{};
  // Only the entries the messages use are written; zeroing all 32 KiB cost more than the send.
  std::array<iovec, kBatch * kSegmentsMost> iovs;
  std::size_t messages = 0, used = 0, next = first;
  bool segmented = false;
  const std::size_t end = first + count;
  while (messages < kBatch && next < end) {
    const Outgoing& lead = outgoing_[next];
    const std::size_t size = lead.bytes.size();
    std::size_t runLength = 0, bytes = 0;
    while (next + runLength < end && runLength < (segmentOffload_ ? kSegmentsMost : 1)) {
      const Outgoing& o = outgoing_[next + runLength];
      if (o.to != lead.to || o.bytes.size() > size || bytes + o.bytes.size() > kSegmentedBytesMost)
        break;
      iovs[used + runLength] = {const_cast<std::uint8_t*>(o.bytes.data()), o.bytes.size()};
      bytes += o.bytes.size();
      ++runLength;
      if (o.bytes.size() < size)
        break;  // only the last segment may be short
    }
    msghdr& h = headers[messages].msg_hdr;
    h.msg_iov = &iovs[used];
    h.msg_iovlen = runLength;
    h.msg_name = const_cast<sockaddr*>(lead.to.data());
    h.msg_namelen = static_cast<socklen_t>(lead.to.size());
    if (runLength > 1) {
      h.msg_control = controls[messages].bytes;
      h.msg_controllen = sizeof controls[messages].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
      segmented = true;
    }
    carried[messages] = runLength;
    used += runLength;
    next += runLength;
    ++messages;
  }
  const int sent = ::sendmmsg(socket.native_handle(), headers.data(),
                              static_cast<unsigned>(messages), MSG_DONTWAIT);
  if (sent < 0) {
    if (segmented && offloadRefused(errno)) {
      segmentOffload_ = false;  // this kernel or device cannot segment: one message each
      return sendRun(socket, first, count);
    }
    return -1;
  }
  long datagrams = 0;
  for (int i = 0; i < sent; ++i)
    datagrams += static_cast<long>(carried[static_cast<std::size_t>(i)]);
  return datagrams;
}

void UdpBind::waitWritable(asio::ip::udp::socket& socket) {
  waitingWritable_ = true;
  socket.async_wait(asio::socket_base::wait_write,
                    [this, keep = owner_.lock()](const std::error_code& ec) {
                      waitingWritable_ = false;
                      if (!ec && open_)
                        flush();
                    });
}

void UdpBind::close() {
  open_ = false;
  std::error_code ec;
  v4_.close(ec);
  v6_.close(ec);
  outgoing_.clear();
  spare_.clear();
}

}  // namespace tunnel::wg
