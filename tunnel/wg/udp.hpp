#pragma once
// UDP over the operating system's sockets, moved in batches: recvmmsg drains every datagram
// that is ready, and sends queued during one turn of the event loop leave with sendmmsg.
// Where the kernel offers segmentation offload, runs of equal-sized datagrams to one
// endpoint leave as one message (UDP_SEGMENT) and arrive coalesced (UDP_GRO); without it
// every datagram is its own message.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "base/expected.hpp"
#include "wg/crypto.hpp"

namespace tunnel::wg {

class UdpBind {
 public:
  using Receiver = std::function<void(ByteSpan datagram, const asio::ip::udp::endpoint& from)>;
  // Called after each received batch (lets the device flush what the batch produced).
  using BatchDone = std::function<void()>;

  UdpBind(asio::any_io_executor executor, Receiver receiver, BatchDone batchDone);
  // Binds IPv4 on the port (0: any) and, when the host has IPv6, IPv6 on the same port.
  // owner is kept alive by the receive loops and posted flushes; it must own this bind.
  Expected<void> open(std::uint16_t port, std::weak_ptr<void> owner);
  std::uint16_t port() const { return port_; }
  void queue(std::vector<std::uint8_t>&& datagram, const asio::ip::udp::endpoint& to);
  // A datagram already sent, its bytes still in it, for building the next one in.
  std::vector<std::uint8_t> spareBuffer();
  void flush();
  void close();

 private:
  asio::awaitable<void> receiveLoop(asio::ip::udp::socket& socket, std::shared_ptr<void> owner);
  asio::ip::udp::socket& socketFor(const asio::ip::udp::endpoint& to);
  // Sends a run of datagrams to one socket; returns how many left, or -1 with errno set.
  long sendRun(asio::ip::udp::socket& socket, std::size_t first, std::size_t count);
  // A full socket: the backlog stays queued until the socket can take more.
  void waitWritable(asio::ip::udp::socket& socket);

  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    asio::ip::udp::endpoint to;
  };
  asio::any_io_executor executor_;
  Receiver receiver_;
  BatchDone batchDone_;
  asio::ip::udp::socket v4_, v6_;
  std::uint16_t port_ = 0;
  std::vector<Outgoing> outgoing_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool open_ = false;
  bool flushPosted_ = false;
  bool waitingWritable_ = false;
  bool segmentOffload_ = true;  // cleared when the kernel refuses UDP_SEGMENT
  std::weak_ptr<void> owner_;
};

}  // namespace tunnel::wg
