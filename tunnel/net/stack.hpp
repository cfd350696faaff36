/*
 * Turns raw IP packets into TCP connections and DNS lookups. Packets enter through deliver(), and
 * a TCP segment belongs to the connection that the table holds under its FlowKey. The connection
 * wraps a Tcb, which decides what to send and hands it back through transmit(), from where
 * transmitTcp() takes it towards the packet sink. The Tcb has no clock or thread of its own, so
 * the connection supplies the timers and the suspended reads and writes.
 */
#pragma once
// The stack behind one Network: the interface (address check, demultiplexing), its TCP
// connections and the UDP sockets of the DNS resolver. Internal to tunnel_net.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/dns.hpp"
#include "net/net.hpp"
#include "net/path.hpp"
#include "net/tcp.hpp"
#include "net/wire.hpp"

namespace tunnel::net {

struct FlowKey {
  std::array<std::uint8_t, 16> remote{};  // IPv4 as mapped IPv6
  std::uint16_t remotePort = 0;
  std::uint16_t localPort = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const;
};

// Both ports have the same type, so swapping them compiles and silently yields another flow.
FlowKey makeFlowKey(const asio::ip::address& remote, std::uint16_t remotePort,
                    std::uint16_t localPort);

class Stack;

class TcpConnectionImpl : public std::enable_shared_from_this<TcpConnectionImpl>,
                          private TcpOutput {
 public:
  TcpConnectionImpl(Stack& stack, FlowKey key, wire::IpHeader ip, TcpConfig config);
  ~TcpConnectionImpl() override;

  void start();
  void onSegment(const wire::TcpSegmentView& segment);
  // Sends the acknowledgement held for the end of the batch, if any.
  void flushAck();
  // The network goes away: RST to the peer, then every operation fails and nothing more is
  // sent.
  void detach(std::error_code reason);

  asio::awaitable<std::error_code> waitConnected(Clock::time_point deadline);
  // The span is only a view: the caller's buffer must live until the awaited operation ends.
  asio::awaitable<Expected<std::size_t, std::error_code>> readSome(std::span<std::uint8_t> into);
  asio::awaitable<Expected<void, std::error_code>> waitReadable();
  asio::awaitable<Expected<void, std::error_code>> writeAll(std::span<const std::uint8_t> data);
  void shutdownSend();
  // Tcb::close() sends a RST instead of a FIN while received data is still unread.
  void close();
  void abort();

  Tcb& tcb() { return tcb_; }

 private:
  // The Tcb calls this in mid-step: sendNewData() advances sndNxt_ only afterwards, so calling
  // back into the Tcb from here could send the same bytes twice. The two spans are the pieces
  // peek() returns from the send ring.
  void transmit(const wire::TcpHeader& header, std::span<const std::uint8_t> a,
                std::span<const std::uint8_t> b) override;
  void afterEvent();
  // Tcb::nextTimer() gives the earliest deadline or none, and it can move with any call into the
  // Tcb.
  void armTimer();
  void onTimer();
  static asio::awaitable<void> park(asio::steady_timer& timer, Clock::time_point until);

  Stack* stack_;
  FlowKey key_;
  wire::IpHeader ip_;  // local to remote
  Tcb tcb_;
  asio::steady_timer timer_;
  // The maximum stands for no deadline, as any real one compares earlier.
  Clock::time_point timerAt_ = Clock::time_point::max();
  // Cancelling an asio timer ends a pending wait, but a cancel with nobody waiting is not
  // remembered, so check the state before parking.
  asio::steady_timer readWake_;
  asio::steady_timer writeWake_;
  asio::steady_timer connectWake_;
  bool readWaiting_ = false;
  bool writeWaiting_ = false;
  bool connectWaiting_ = false;
  bool closedByUser_ = false;
  bool ackQueued_ = false;
};

class Stack {
 public:
  Stack(asio::any_io_executor executor, InterfaceConfig config);
  ~Stack();

  const asio::any_io_executor& executor() const { return executor_; }
  const InterfaceConfig& config() const { return config_; }
  bool closed() const { return closed_; }
  MemoryBudget& budget() { return budget_; }

  void setSink(PacketSink sink) { sink_ = std::move(sink); }
  void deliver(std::span<const std::uint8_t> packet) { inbound_.push(packet); }
  // Ten full in-order segments without PSH can share one ACK here instead of five. Without this
  // call the Tcb's 40 ms delayed ACK would send it.
  void flushAcks();
  void close();

  asio::awaitable<Expected<TcpConnection, std::error_code>> dial(std::string network,
                                                                 std::string hostPort,
                                                                 Clock::time_point deadline);
  asio::awaitable<Expected<std::vector<asio::ip::address_v4>, std::error_code>> lookup(
      std::string host, Clock::time_point deadline);

  // For connections.
  void transmitTcp(const wire::IpHeader& ip, const wire::TcpHeader& header,
                   std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
  void forget(const FlowKey& key);
  // The connection holds an acknowledgement until the batch being delivered ends.
  void ackAfterBatch(std::weak_ptr<TcpConnectionImpl> connection);

 private:
  struct PendingQuery {
    asio::ip::address server;
    std::uint16_t id = 0;
    std::string name;
    asio::steady_timer* wake = nullptr;
    std::optional<dns::Answer> answer;
    bool unreachable = false;
  };

  void handleIp(std::span<const std::uint8_t> packet);
  void handleTcp(const wire::IpHeader& ip, std::span<const std::uint8_t> segment);
  void handleUdp(const wire::IpHeader& ip, std::span<const std::uint8_t> datagram);
  void handleUnreachable(const wire::IpHeader& ip, std::span<const std::uint8_t> icmp);
  void resetUnknown(const wire::IpHeader& ip, const wire::TcpSegmentView& segment);
  void sendUdp(const wire::IpHeader& ip, std::uint16_t srcPort, std::uint16_t dstPort,
               std::span<const std::uint8_t> payload);
  void emit(std::size_t length);
  bool isLocal(const asio::ip::address& a) const;
  // Not the unspecified, broadcast or a loopback address, nor one of ours.
  bool behindTheTunnel(const asio::ip::address& a) const;
  std::optional<asio::ip::address> localFor(const asio::ip::address& remote) const;
  // The key includes the remote end, so one local port can serve two servers at once.
  std::optional<std::uint16_t> pickTcpPort(const asio::ip::address& remote, std::uint16_t port);
  std::optional<std::uint16_t> pickUdpPort();
  std::uint32_t initialSequence(const asio::ip::address& local, std::uint16_t localPort,
                                const asio::ip::address& remote, std::uint16_t remotePort) const;
  std::uint16_t mssFor(const asio::ip::address& remote) const;
  asio::awaitable<Expected<TcpConnection, std::error_code>> connect(asio::ip::address remote,
                                                                    std::uint16_t port,
                                                                    Clock::time_point deadline);
  // Takes references, so server and name must outlive the wait; askOverTcp() keeps its own copies.
  asio::awaitable<Expected<std::optional<dns::Answer>, std::error_code>> ask(
      const asio::ip::address& server, const std::string& name, Clock::time_point until);
  // The same question over TCP through the tunnel, for an answer too big for UDP.
  asio::awaitable<Expected<std::optional<dns::Answer>, std::error_code>> askOverTcp(
      asio::ip::address server, std::string name, Clock::time_point until);

  asio::any_io_executor executor_;
  InterfaceConfig config_;
  PacketSink sink_;
  PacketPath inbound_;
  PacketPath outbound_;
  std::vector<std::uint8_t> scratch_;
  // Declared before tcp_ and so destroyed after it: ~Tcb still gives its ring charges back.
  MemoryBudget budget_;
  std::array<std::uint8_t, 32> secret_{};
  std::unordered_map<FlowKey, std::shared_ptr<TcpConnectionImpl>, FlowKeyHash> tcp_;
  // Not owning: an entry must go before its PendingQuery does.
  std::unordered_map<std::uint16_t, PendingQuery*> udp_;
  // Weak, so a held acknowledgement does not keep a finished connection alive.
  std::vector<std::weak_ptr<TcpConnectionImpl>> acksDue_;
  bool ackFlushPosted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool closed_ = false;
};

}  // namespace tunnel::net
