#include "wg/udp.hpp"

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
constexpr std::size_t kMaxBacklog = 8192;
constexpr int kSocketBuffer = 4 << 20;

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
  std::vector<std::array<std::uint8_t, kDatagramCapacity>> buffers(kBatch);
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> addrs{};
  while (open_ && socket.is_open()) {
    std::error_code ec;
    co_await socket.async_wait(asio::socket_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !open_)
      break;
    for (;;) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iovs[i] = {buffers[i].data(), buffers[i].size()};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &iovs[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &addrs[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      int n = ::recvmmsg(socket.native_handle(), headers.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0)
        break;
      for (int i = 0; i < n && open_; ++i) {
        if (headers[i].msg_hdr.msg_flags & MSG_TRUNC)
          continue;
        asio::ip::udp::endpoint from;
        std::memcpy(
            from.data(), &addrs[i],
            std::min<std::size_t>(headers[i].msg_hdr.msg_namelen, sizeof(sockaddr_storage)));
        receiver_(ByteSpan(buffers[i].data(), headers[i].msg_len), from);
      }
      if (!open_)
        co_return;
      batchDone_();
      if (static_cast<std::size_t>(n) < kBatch)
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

asio::ip::udp::socket& UdpBind::socketFor(const asio::ip::udp::endpoint& to) {
  return to.address().is_v4() ? v4_ : v6_;
}

void UdpBind::flush() {
  flushPosted_ = false;
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iovs{};
  std::size_t done = 0;
  while (open_ && done < outgoing_.size()) {
    auto& socket = socketFor(outgoing_[done].to);
    if (!socket.is_open()) {
      ++done;  // no socket of that family on this host
      continue;
    }
    std::size_t n = 0;
    while (n < kBatch && done + n < outgoing_.size() &&
           &socketFor(outgoing_[done + n].to) == &socket) {
      auto& o = outgoing_[done + n];
      iovs[n] = {o.bytes.data(), o.bytes.size()};
      headers[n] = {};
      headers[n].msg_hdr.msg_iov = &iovs[n];
      headers[n].msg_hdr.msg_iovlen = 1;
      headers[n].msg_hdr.msg_name = o.to.data();
      headers[n].msg_hdr.msg_namelen = static_cast<socklen_t>(o.to.size());
      ++n;
    }
    int sent =
        ::sendmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      waitWritable(socket);
      break;
    } else if (errno != EINTR) {
      ++done;  // refused by the network (unreachable, too big): that datagram is lost
    }
  }
  outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<long>(done));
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
}

}  // namespace tunnel::wg
