#pragma once
// UDP over the operating system's sockets, moved in batches: recvmmsg drains every datagram
// that is ready, and sends queued during one turn of the event loop leave with sendmmsg.
// Where the kernel offers segmentation offload, runs of equal-sized datagrams to one
// endpoint leave as one message (UDP_SEGMENT) and arrive coalesced (UDP_GRO); without it
// every datagram is its own message.
//
// Receiving is moderated the way a network card's interrupts are: a turn that found several
// datagrams waiting is followed by a short hold before the socket is read again, so that a
// stream arriving a few datagrams at a time is handled (decrypted, acknowledged, written on)
// in larger batches. The sockets are plain descriptors behind a one-shot epoll of their own:
// an edge-triggered registration, as asio gives its sockets, would wake the thread for every
// datagram that arrives during the hold.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/expected.hpp"
#include "wg/crypto.hpp"

namespace tunnel::wg {

// What a closing bind may send by a given time: kPerMillisecond datagrams a millisecond on
// average, at most kBurst at once. A burst of thousands would overflow the peer's socket
// (wireguard-go's holds about 92), and nobody would send them again. The time a late timer
// owes is carried to the next burst, not lost: on a loaded machine the backlog otherwise
// outlasted the linger.
class ClosingPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kPerMillisecond = 16;
  static constexpr std::size_t kBurst = 32;

  ClosingPace() = default;
  // One millisecond's share may leave at once.
  explicit ClosingPace(Clock::time_point start);
  std::size_t allowed(Clock::time_point now);
  void spend(std::size_t sent);

 private:
  static constexpr std::chrono::nanoseconds kInterval =
      std::chrono::nanoseconds(std::chrono::milliseconds(1)) / kPerMillisecond;
  Clock::time_point creditedTo_{};  // datagrams are accounted for up to here
};

class UdpBind {
 public:
  using Receiver = std::function<void(ByteSpan datagram, const asio::ip::udp::endpoint& from)>;
  // Called once after each turn of reads that received anything (lets the device flush what
  // the turn produced).
  using BatchDone = std::function<void()>;

  UdpBind(asio::any_io_executor executor, Receiver receiver, BatchDone batchDone);
  ~UdpBind();
  UdpBind(const UdpBind&) = delete;
  UdpBind& operator=(const UdpBind&) = delete;

  // Binds IPv4 on the port (0: any) and, when the host has IPv6, IPv6 on the same port.
  // owner is kept alive by the receive loops and posted flushes; it must own this bind.
  Expected<void> open(std::uint16_t port, std::weak_ptr<void> owner);
  std::uint16_t port() const { return port_; }
  void queue(std::vector<std::uint8_t>&& datagram, const asio::ip::udp::endpoint& to);
  // A datagram already sent, its bytes still in it, for building the next one in.
  std::vector<std::uint8_t> spareBuffer();
  void flush();
  // Stops taking datagrams; the sockets close once the queued ones have left, a few at a time
  // (or could not within 2.5 s).
  void close();

 private:
  struct Socket;
  Expected<std::unique_ptr<Socket>> openSocket(const asio::ip::udp::endpoint& at);
  asio::awaitable<void> receiveLoop(Socket& socket, std::shared_ptr<void> owner);
  // Reads and hands on every datagram ready now; returns how many there were.
  std::size_t drain(Socket& socket);
  Socket* socketFor(const asio::ip::udp::endpoint& to);
  // Sends a run of datagrams to one socket; returns how many left, or -1 with errno set.
  long sendRun(int fd, std::size_t first, std::size_t count);
  // A full socket (or a full device queue, which the socket does not signal): the backlog
  // stays queued and is tried again shortly.
  void retryLater();
  void shut();

  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    asio::ip::udp::endpoint to;
  };
  asio::any_io_executor executor_;
  Receiver receiver_;
  BatchDone batchDone_;
  std::unique_ptr<Socket> v4_, v6_;
  asio::steady_timer retry_;
  std::uint16_t port_ = 0;
  std::vector<Outgoing> outgoing_;
  std::size_t queuedBytes_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool open_ = false;
  bool closing_ = false;
  std::chrono::steady_clock::time_point lingerUntil_{};
  ClosingPace pace_;
  bool flushPosted_ = false;
  bool retryPending_ = false;
  bool segmentOffload_ = true;  // cleared when the kernel refuses UDP_SEGMENT
  std::weak_ptr<void> owner_;
};

}  // namespace tunnel::wg
