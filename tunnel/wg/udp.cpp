#include "wg/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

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
// What may wait for a full socket, in bytes: 8192 full-sized datagrams, or far more small ones
// (a closing tunnel queues a reset for each of its connections in one turn).
constexpr std::size_t kMaxBacklogBytes = 8192 * 1500;
// Buffers of sent datagrams kept for reuse: about what a few busy turns of the loop send.
constexpr std::size_t kSpareBuffers = 512;
constexpr int kSocketBuffer = 4 << 20;
// A full socket drains in milliseconds at any rate that can fill 4 MiB.
constexpr auto kFullRetry = std::chrono::milliseconds(1);
// A closing bind keeps its sockets this long at most for what is still queued.
constexpr auto kCloseLinger = std::chrono::milliseconds(2500);
// After a turn that read at least kReceiveHoldFrom datagrams, the socket is read again
// kReceiveHold later rather than when the next datagram arrives.
constexpr auto kReceiveHold = std::chrono::microseconds(500);
constexpr std::size_t kReceiveHoldFrom = 2;

union SegmentControl {
  cmsghdr align;
  char bytes[CMSG_SPACE(sizeof(int))];
};

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::error_code(errno, std::system_category()).message();
}

// Bursts at line rate overflow the default buffers long before the loop gets round to them.
void enlargeBuffers(int fd) {
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      ::setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

bool enableReceiveOffload(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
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

asio::ip::udp::endpoint endpointOf(const sockaddr_storage& addr, socklen_t length) {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &addr, std::min<std::size_t>(length, sizeof addr));
  return endpoint;
}

std::uint16_t boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return 0;
  return endpointOf(addr, length).port();
}
}  // namespace

// One socket, the one-shot epoll that wakes its receive loop, and the loop's buffers.
struct UdpBind::Socket {
  explicit Socket(asio::any_io_executor executor) : readiness(executor), hold(executor) {}
  ~Socket() { shut(); }

  void shut() {
    std::error_code ec;
    readiness.close(ec);
    hold.cancel();
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }

  // Asks for one wake-up once a datagram is ready (at once if one already is).
  bool arm() {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = fd;
    return ::epoll_ctl(readiness.native_handle(), EPOLL_CTL_MOD, fd, &event) == 0;
  }
  // Takes the wake-up, which disarms the epoll until the next arm().
  void takeWakeUp() {
    epoll_event event{};
    ::epoll_wait(readiness.native_handle(), &event, 1, 0);
  }
  void allocateBuffers() {
    batch = coalesced ? kCoalescedBatch : kBatch;
    capacity = coalesced ? kCoalescedCapacity : kDatagramCapacity;
    // Left uninitialised: an idle tunnel touches none of it.
    storage.reset(new std::uint8_t[batch * capacity]);
    headers.resize(batch);
    iovs.resize(batch);
    addrs.resize(batch);
    controls.resize(batch);
  }

  int fd = -1;
  asio::posix::stream_descriptor readiness;  // owns the epoll descriptor
  asio::steady_timer hold;
  bool coalesced = false;
  std::size_t batch = 0, capacity = 0;
  std::unique_ptr<std::uint8_t[]> storage;
  std::vector<mmsghdr> headers;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> addrs;
  std::vector<SegmentControl> controls;
};

Expected<std::unique_ptr<UdpBind::Socket>> UdpBind::openSocket(const asio::ip::udp::endpoint& at) {
  const int fd = ::socket(at.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return unexpected(errnoText("udp socket"));
  auto socket = std::make_unique<Socket>(executor_);
  socket->fd = fd;
  int on = 1;
  if (at.address().is_v6() && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    return unexpected(errnoText("udp bind"));
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0)
    return unexpected(errnoText("udp bind"));
  enlargeBuffers(fd);
  socket->coalesced = enableReceiveOffload(fd);
  const int poll = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll < 0)
    return unexpected(errnoText("udp epoll"));
  std::error_code ec;
  socket->readiness.assign(poll, ec);
  if (ec) {
    ::close(poll);
    return unexpected("udp epoll: " + ec.message());
  }
  epoll_event disarmed{};
  disarmed.data.fd = fd;
  if (::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &disarmed) != 0)
    return unexpected(errnoText("udp epoll"));
  return socket;
}

ClosingPace::ClosingPace(Clock::time_point start)
    : creditedTo_(start - kInterval * static_cast<long>(kPerMillisecond)) {}

std::size_t ClosingPace::allowed(Clock::time_point now) {
  // Credit beyond one burst is not kept: a long pause must not end in a larger burst.
  creditedTo_ = std::max(creditedTo_, now - kInterval * static_cast<long>(kBurst));
  return static_cast<std::size_t>((now - creditedTo_) / kInterval);
}

void ClosingPace::spend(std::size_t sent) {
  creditedTo_ += kInterval * static_cast<long>(sent);
}

UdpBind::UdpBind(asio::any_io_executor executor, Receiver receiver, BatchDone batchDone)
    : executor_(executor),
      receiver_(std::move(receiver)),
      batchDone_(std::move(batchDone)),
      retry_(executor) {}

UdpBind::~UdpBind() = default;

Expected<void> UdpBind::open(std::uint16_t port, std::weak_ptr<void> owner) {
  owner_ = owner;
  auto v4 = openSocket({asio::ip::address_v4::any(), port});
  if (!v4)
    return unexpected(v4.error());
  v4_ = std::move(*v4);
  port_ = boundPort(v4_->fd);
  // A host without IPv6 refuses the socket; IPv4 alone is then what it has.
  if (auto v6 = openSocket({asio::ip::address_v6::any(), port_}))
    v6_ = std::move(*v6);
  open_ = true;
  asio::co_spawn(executor_, receiveLoop(*v4_, owner.lock()), asio::detached);
  if (v6_)
    asio::co_spawn(executor_, receiveLoop(*v6_, owner.lock()), asio::detached);
  return {};
}

asio::awaitable<void> UdpBind::receiveLoop(Socket& socket,
                                           [[maybe_unused]] std::shared_ptr<void> owner) {
  socket.allocateBuffers();
  bool held = false;
  while (open_) {
    std::error_code ec;
    if (held) {
      socket.hold.expires_after(kReceiveHold);
      co_await socket.hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      if (!socket.arm())
        break;
      co_await socket.readiness.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && open_)
        socket.takeWakeUp();
    }
    if (ec || !open_)
      break;
    held = drain(socket) >= kReceiveHoldFrom;
  }
}

std::size_t UdpBind::drain(Socket& socket) {
  const std::size_t batch = socket.batch, capacity = socket.capacity;
  std::size_t delivered = 0;
  int n = 0;
  do {
    for (std::size_t i = 0; i < batch; ++i) {
      socket.iovs[i] = {socket.storage.get() + i * capacity, capacity};
      msghdr& h = socket.headers[i].msg_hdr;
      h = {};
      h.msg_iov = &socket.iovs[i];
      h.msg_iovlen = 1;
      h.msg_name = &socket.addrs[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      if (socket.coalesced) {
        h.msg_control = socket.controls[i].bytes;
        h.msg_controllen = sizeof socket.controls[i].bytes;
      }
    }
    n = ::recvmmsg(socket.fd, socket.headers.data(), static_cast<unsigned>(batch), MSG_DONTWAIT,
                   nullptr);
    for (int i = 0; i < n && open_; ++i) {
      const msghdr& h = socket.headers[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC)
        continue;
      const asio::ip::udp::endpoint from = endpointOf(socket.addrs[i], h.msg_namelen);
      const std::uint8_t* bytes = socket.storage.get() + i * capacity;
      const std::size_t length = socket.headers[i].msg_len;
      const std::size_t segment = segmentSize(h, length);
      for (std::size_t at = 0; at < length && open_; at += segment, ++delivered)
        receiver_(ByteSpan(bytes + at, std::min(segment, length - at)), from);
    }
  } while (open_ && n == static_cast<int>(batch));
  // One batch per turn: whatever it causes leaves together once the turn is over anyway.
  if (open_ && delivered > 0)
    batchDone_();
  return open_ ? delivered : 0;
}

void UdpBind::queue(std::vector<std::uint8_t>&& datagram, const asio::ip::udp::endpoint& to) {
  // Beyond this backlog the socket has been full for a while; drop as the network would.
  if (!open_ || closing_ || queuedBytes_ + datagram.size() > kMaxBacklogBytes)
    return;
  queuedBytes_ += datagram.size();
  outgoing_.push_back({std::move(datagram), to});
  // Everything queued during this turn leaves together.
  if (!flushPosted_ && !retryPending_) {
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

UdpBind::Socket* UdpBind::socketFor(const asio::ip::udp::endpoint& to) {
  return to.address().is_v4() ? v4_.get() : v6_.get();
}

void UdpBind::flush() {
  flushPosted_ = false;
  std::size_t done = 0;
  std::size_t most = outgoing_.size();
  if (closing_)
    most = std::min(most, pace_.allowed(ClosingPace::Clock::now()));
  while (open_ && done < most) {
    Socket* socket = socketFor(outgoing_[done].to);
    if (!socket) {
      ++done;  // no socket of that family on this host
      continue;
    }
    std::size_t n = 1;
    while (done + n < most && socketFor(outgoing_[done + n].to) == socket)
      ++n;
    const long sent = sendRun(socket->fd, done, n);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      retryLater();
      break;
    } else if (errno != EINTR) {
      ++done;  // refused by the network (unreachable, too big): that datagram is lost
    }
  }
  if (closing_)
    pace_.spend(done);
  for (std::size_t i = 0; i < done; ++i) {
    queuedBytes_ -= outgoing_[i].bytes.size();
    if (spare_.size() < kSpareBuffers)
      spare_.push_back(std::move(outgoing_[i].bytes));
  }
  outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<long>(done));
  if (!closing_)
    return;
  if (outgoing_.empty() || std::chrono::steady_clock::now() >= lingerUntil_)
    shut();
  else if (!retryPending_)
    retryLater();  // the next burst
}

long UdpBind::sendRun(int fd, std::size_t first, std::size_t count) {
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
  const int sent = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(messages), MSG_DONTWAIT);
  if (sent < 0) {
    if (segmented && offloadRefused(errno)) {
      segmentOffload_ = false;  // this kernel or device cannot segment: one message each
      return sendRun(fd, first, count);
    }
    return -1;
  }
  long datagrams = 0;
  for (int i = 0; i < sent; ++i)
    datagrams += static_cast<long>(carried[static_cast<std::size_t>(i)]);
  return datagrams;
}

void UdpBind::retryLater() {
  retryPending_ = true;
  retry_.expires_after(kFullRetry);
  retry_.async_wait([this, keep = owner_.lock()](const std::error_code& ec) {
    retryPending_ = false;
    if (!ec && open_)
      flush();
  });
}

void UdpBind::close() {
  if (!open_) {
    shut();
    return;
  }
  if (closing_)
    return;
  // What is queued still leaves (a closing tunnel's resets among it), waiting for a full
  // socket for a moment at most.
  closing_ = true;
  lingerUntil_ = std::chrono::steady_clock::now() + kCloseLinger;
  pace_ = ClosingPace(ClosingPace::Clock::now());
  if (!retryPending_)
    flush();  // otherwise the pending retry flushes, and shuts once done
}

void UdpBind::shut() {
  open_ = false;
  closing_ = false;
  for (Socket* socket : {v4_.get(), v6_.get()}) {
    if (socket)
      socket->shut();
  }
  retry_.cancel();
  outgoing_.clear();
  queuedBytes_ = 0;
  spare_.clear();
}

}  // namespace tunnel::wg
