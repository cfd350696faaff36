#include "net/stack.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace tunnel::net {

namespace {

constexpr std::uint16_t kEphemeralFirst = 49152;
constexpr std::uint16_t kEphemeralCount = 16384;
constexpr std::uint16_t kDnsPort = 53;

std::uint32_t randomU32() {
  std::uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

std::array<std::uint8_t, 16> mapped(const asio::ip::address& a) {
  if (a.is_v6())
    return a.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool bracketed = false;
};

// Development builds append each connection's counters to the file TUNNEL_NET_STATS names
// when the application closes it (benchmarks read the retransmissions from there).
void appendCounters([[maybe_unused]] const Tcb& tcb) {
#if defined(TUNNEL_NET_TEST_HOOKS)
  const char* path = std::getenv("TUNNEL_NET_STATS");
  if (!path)
    return;
  const TcpCounters& c = tcb.counters();
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(
        f,
        "data_segments=%llu retransmitted_segments=%llu recoveries=%llu timeouts=%llu dsacks=%llu "
        "bandwidth=%.0f acks=%llu window_limited=%llu out_of_order=%llu "
        "out_of_order_dropped=%llu receive_window=%zu peer_window_stops=%llu cwnd_stops=%llu\n",
        static_cast<unsigned long long>(c.dataSegments),
        static_cast<unsigned long long>(c.retransmittedSegments),
        static_cast<unsigned long long>(c.recoveries), static_cast<unsigned long long>(c.timeouts),
        static_cast<unsigned long long>(c.dsacks), tcb.bandwidthEstimate(),
        static_cast<unsigned long long>(c.acksSent),
        static_cast<unsigned long long>(c.windowLimitedSegments),
        static_cast<unsigned long long>(c.outOfOrderSegments),
        static_cast<unsigned long long>(c.outOfOrderDropped), tcb.receiveWindowLimit(),
        static_cast<unsigned long long>(c.peerWindowStops),
        static_cast<unsigned long long>(c.congestionWindowStops));
    std::fclose(f);
  }
#endif
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  HostPort out;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    out.bracketed = true;
    portText = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos)
      return std::nullopt;  // IPv6 needs brackets
    portText = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      value > 65535)
    return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (auto b : k.remote)
    mix(b);
  mix(static_cast<std::uint8_t>(k.remotePort)), mix(static_cast<std::uint8_t>(k.remotePort >> 8));
  mix(static_cast<std::uint8_t>(k.localPort)), mix(static_cast<std::uint8_t>(k.localPort >> 8));
  return static_cast<std::size_t>(h);
}

FlowKey makeFlowKey(const asio::ip::address& remote, std::uint16_t remotePort,
                    std::uint16_t localPort) {
  return FlowKey{mapped(remote), remotePort, localPort};
}

// ---- connection -------------------------------------------------------------------------------

TcpConnectionImpl::TcpConnectionImpl(Stack& stack, FlowKey key, wire::IpHeader ip, TcpConfig config)
    : stack_(&stack),
      key_(key),
      ip_(std::move(ip)),
      tcb_(config, *this),
      timer_(stack.executor()),
      readWake_(stack.executor()),
      writeWake_(stack.executor()),
      connectWake_(stack.executor()) {}

TcpConnectionImpl::~TcpConnectionImpl() = default;

void TcpConnectionImpl::start() {
  tcb_.open(Clock::now());
  afterEvent();
}

void TcpConnectionImpl::onSegment(const wire::TcpSegmentView& segment) {
  tcb_.receive(segment, Clock::now());
  if (tcb_.ackDue() && !ackQueued_ && stack_) {
    ackQueued_ = true;
    stack_->ackAfterBatch(weak_from_this());
  }
  afterEvent();
}

void TcpConnectionImpl::flushAck() {
  ackQueued_ = false;
  if (!tcb_.ackDue())
    return;
  tcb_.flushAck(Clock::now());
  afterEvent();
}

void TcpConnectionImpl::detach(std::error_code reason) {
  // Left alone, the peer would keep its side open until its own timeouts, if it has any.
  tcb_.abort(reason);
  stack_ = nullptr;
  timer_.cancel();
  readWake_.cancel();
  writeWake_.cancel();
  connectWake_.cancel();
}

void TcpConnectionImpl::transmit(const wire::TcpHeader& header, std::span<const std::uint8_t> a,
                                 std::span<const std::uint8_t> b) {
  if (stack_)
    stack_->transmitTcp(ip_, header, a, b);
}

void TcpConnectionImpl::afterEvent() {
  const bool closed = tcb_.state() == TcpState::Closed;
  if (readWaiting_ && (tcb_.readable() > 0 || tcb_.receivedFin() || closed))
    readWake_.cancel();
  if (writeWaiting_ && (tcb_.sendSpace() > 0 || closed))
    writeWake_.cancel();
  if (connectWaiting_ && (tcb_.connected() || closed))
    connectWake_.cancel();
  if (closed) {
    timer_.cancel();
    if (stack_)
      stack_->forget(key_);
    return;
  }
  armTimer();
}

void TcpConnectionImpl::armTimer() {
  const auto next = tcb_.nextTimer();
  if (!next || *next >= timerAt_)
    return;
  timerAt_ = *next;
  timer_.expires_at(*next);
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec)
      return;
    if (auto self = weak.lock())
      self->onTimer();
  });
}

void TcpConnectionImpl::onTimer() {
  timerAt_ = Clock::time_point::max();
  tcb_.onTimer(Clock::now());
  afterEvent();
}

asio::awaitable<void> TcpConnectionImpl::park(asio::steady_timer& timer, Clock::time_point until) {
  timer.expires_at(until);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::error_code> TcpConnectionImpl::waitConnected(Clock::time_point deadline) {
  auto self = shared_from_this();
  while (!tcb_.connected() && tcb_.state() != TcpState::Closed) {
    if (Clock::now() >= deadline)
      co_return asio::error::timed_out;
    connectWaiting_ = true;
    co_await park(connectWake_, deadline);
    connectWaiting_ = false;
  }
  if (tcb_.connected())
    co_return std::error_code{};
  co_return tcb_.error() ? tcb_.error() : std::error_code(asio::error::connection_aborted);
}

asio::awaitable<Expected<std::size_t, std::error_code>> TcpConnectionImpl::readSome(
    std::span<std::uint8_t> into) {
  auto self = shared_from_this();
  while (true) {
    if (closedByUser_)
      co_return unexpected(std::error_code(asio::error::not_connected));
    if (tcb_.readable() > 0) {
      const std::size_t n = tcb_.read(into, Clock::now());
      afterEvent();
      co_return n;
    }
    if (tcb_.receivedFin())
      co_return std::size_t{0};
    if (tcb_.state() == TcpState::Closed)
      co_return unexpected(tcb_.error() ? tcb_.error()
                                        : std::error_code(asio::error::connection_aborted));
    readWaiting_ = true;
    co_await park(readWake_, Clock::time_point::max());
    readWaiting_ = false;
  }
}

asio::awaitable<Expected<void, std::error_code>> TcpConnectionImpl::waitReadable() {
  auto self = shared_from_this();
  while (!closedByUser_ && tcb_.readable() == 0 && !tcb_.receivedFin() &&
         tcb_.state() != TcpState::Closed) {
    readWaiting_ = true;
    co_await park(readWake_, Clock::time_point::max());
    readWaiting_ = false;
  }
  co_return Expected<void, std::error_code>{};
}

asio::awaitable<Expected<void, std::error_code>> TcpConnectionImpl::writeAll(
    std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  while (true) {
    if (closedByUser_)
      co_return unexpected(std::error_code(asio::error::not_connected));
    if (tcb_.state() == TcpState::Closed)
      co_return unexpected(tcb_.error() ? tcb_.error()
                                        : std::error_code(asio::error::connection_aborted));
    if (tcb_.sendShut())
      co_return unexpected(std::error_code(asio::error::broken_pipe));
    const std::size_t n = tcb_.write(data, Clock::now());
    data = data.subspan(n);
    afterEvent();
    if (data.empty())
      co_return Expected<void, std::error_code>{};
    writeWaiting_ = true;
    co_await park(writeWake_, Clock::time_point::max());
    writeWaiting_ = false;
  }
}

void TcpConnectionImpl::shutdownSend() {
  tcb_.shutdownSend(Clock::now());
  afterEvent();
}

void TcpConnectionImpl::close() {
  if (closedByUser_)
    return;
  closedByUser_ = true;
  appendCounters(tcb_);
  tcb_.close(Clock::now());
  readWake_.cancel();
  writeWake_.cancel();
  afterEvent();
}

void TcpConnectionImpl::abort() {
  if (closedByUser_)
    return;
  closedByUser_ = true;
  tcb_.abort(asio::error::connection_aborted);
  readWake_.cancel();
  writeWake_.cancel();
  afterEvent();
}

// ---- stack ------------------------------------------------------------------------------------

Stack::Stack(asio::any_io_executor executor, InterfaceConfig config)
    : executor_(executor),
      config_(std::move(config)),
      inbound_(executor, config_.impairment, 0x5eed0001,
               [this](std::span<const std::uint8_t> p) { handleIp(p); }),
      outbound_(executor, config_.impairment, 0x5eed0002,
                [this](std::span<const std::uint8_t> p) {
                  if (sink_ && !closed_)
                    sink_(p);
                }),
      scratch_(static_cast<std::size_t>(config_.mtu)),
      budget_(config_.memoryBudget) {
  for (std::size_t i = 0; i < secret_.size(); i += 4) {
    const std::uint32_t r = randomU32();
    std::memcpy(secret_.data() + i, &r, 4);
  }
}

Stack::~Stack() {
  close();
}

void Stack::close() {
  if (closed_)
    return;
  auto connections = std::move(tcp_);
  tcp_.clear();
  for (auto& [key, conn] : connections)
    conn->detach(asio::error::operation_aborted);
  closed_ = true;
  for (auto& [port, query] : udp_)
    query->wake->cancel();
  udp_.clear();
}

bool Stack::isLocal(const asio::ip::address& a) const {
  for (const auto& own : config_.addresses) {
    if (own == a)
      return true;
  }
  return false;
}

std::optional<asio::ip::address> Stack::localFor(const asio::ip::address& remote) const {
  for (const auto& own : config_.addresses) {
    if (own.is_v4() == remote.is_v4())
      return own;
  }
  return std::nullopt;
}

void Stack::emit(std::size_t length) {
  if (length == 0)
    return;  // too long for an IP packet; the builder refused it
  outbound_.push(std::span(scratch_.data(), length));
}

void Stack::transmitTcp(const wire::IpHeader& ip, const wire::TcpHeader& header,
                        std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (closed_)
    return;
  const std::size_t need = wire::ipHeaderLength(ip.dst) + 20 +
                           wire::tcpOptionsLength(header.options) + a.size() + b.size();
  if (need > scratch_.size())
    scratch_.resize(need);
  emit(wire::writeTcpPacket(scratch_, ip, header, a, b));
}

void Stack::sendUdp(const wire::IpHeader& ip, std::uint16_t srcPort, std::uint16_t dstPort,
                    std::span<const std::uint8_t> payload) {
  if (closed_)
    return;
  const std::size_t need = wire::ipHeaderLength(ip.dst) + 8 + payload.size();
  if (need > scratch_.size())
    scratch_.resize(need);
  emit(wire::writeUdpPacket(scratch_, ip, srcPort, dstPort, payload));
}

void Stack::ackAfterBatch(std::weak_ptr<TcpConnectionImpl> connection) {
  acksDue_.push_back(std::move(connection));
  if (ackFlushPosted_)
    return;
  // A sender of packets that never says where its batch ends still gets its ACKs.
  ackFlushPosted_ = true;
  asio::post(executor_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired())
      flushAcks();
  });
}

void Stack::flushAcks() {
  ackFlushPosted_ = false;
  auto due = std::move(acksDue_);
  acksDue_.clear();
  for (auto& weak : due) {
    if (auto connection = weak.lock())
      connection->flushAck();
  }
}

void Stack::forget(const FlowKey& key) {
  tcp_.erase(key);
}

void Stack::handleIp(std::span<const std::uint8_t> packet) {
  if (closed_)
    return;
  const auto view = wire::parseIp(packet);
  // A peer must not reach anything but this interface's own addresses.
  if (!view || !isLocal(view->ip.dst))
    return;
  switch (view->ip.protocol) {
    case wire::kProtoTcp:
      handleTcp(view->ip, view->payload);
      break;
    case wire::kProtoUdp:
      handleUdp(view->ip, view->payload);
      break;
    case wire::kProtoIcmp:
    case wire::kProtoIcmpv6:
      handleUnreachable(view->ip, view->payload);
      break;
    default:
      break;
  }
}

void Stack::handleTcp(const wire::IpHeader& ip, std::span<const std::uint8_t> segment) {
  const auto seg = wire::parseTcp(ip, segment);
  if (!seg)
    return;
  const auto it = tcp_.find(makeFlowKey(ip.src, seg->header.srcPort, seg->header.dstPort));
  if (it == tcp_.end()) {
    resetUnknown(ip, *seg);
    return;
  }
  auto conn = it->second;  // may remove itself from the table
  conn->onSegment(*seg);
}

void Stack::resetUnknown(const wire::IpHeader& ip, const wire::TcpSegmentView& seg) {
  const auto& h = seg.header;
  if (h.flags & wire::tcpflag::kRst)
    return;
  wire::TcpHeader rst;
  rst.srcPort = h.dstPort;
  rst.dstPort = h.srcPort;
  if (h.flags & wire::tcpflag::kAck) {
    rst.seq = h.ack;
    rst.flags = wire::tcpflag::kRst;
  } else {
    std::uint32_t len = static_cast<std::uint32_t>(seg.payload.size());
    if (h.flags & wire::tcpflag::kSyn)
      ++len;
    if (h.flags & wire::tcpflag::kFin)
      ++len;
    rst.ack = h.seq + len;
    rst.flags = wire::tcpflag::kRst | wire::tcpflag::kAck;
  }
  transmitTcp(wire::IpHeader{ip.dst, ip.src, wire::kProtoTcp}, rst, {}, {});
}

void Stack::handleUdp(const wire::IpHeader& ip, std::span<const std::uint8_t> datagram) {
  const auto udp = wire::parseUdp(ip, datagram);
  if (!udp)
    return;
  const auto it = udp_.find(udp->dstPort);
  if (it == udp_.end())
    return;
  PendingQuery& q = *it->second;
  if (ip.src != q.server || udp->srcPort != kDnsPort || q.answer)
    return;
  dns::Answer answer = dns::parseAnswer(udp->payload, q.id, q.name);
  if (answer.kind == dns::AnswerKind::NotOurs)
    return;
  q.answer = std::move(answer);
  q.wake->cancel();
}

void Stack::handleUnreachable(const wire::IpHeader& ip, std::span<const std::uint8_t> icmp) {
  // TCP learns of refusal from RSTs and of loss from its timers; only a DNS server that
  // cannot be reached is worth acting on at once.
  const auto u = wire::parseUnreachable(ip, icmp);
  if (!u || u->quoted.protocol != wire::kProtoUdp || !isLocal(u->quoted.src))
    return;
  const std::uint16_t srcPort = wire::load16(u->quotedPayload.data());
  const std::uint16_t dstPort = wire::load16(u->quotedPayload.data() + 2);
  const auto it = udp_.find(srcPort);
  if (it == udp_.end() || it->second->server != u->quoted.dst || dstPort != kDnsPort)
    return;
  it->second->unreachable = true;
  it->second->wake->cancel();
}

std::uint16_t Stack::mssFor(const asio::ip::address& remote) const {
  const int overhead = remote.is_v4() ? 40 : 60;
  return static_cast<std::uint16_t>(std::clamp(config_.mtu - overhead, 536, 65495));
}

std::optional<std::uint16_t> Stack::pickTcpPort(const asio::ip::address& remote,
                                                std::uint16_t port) {
  // Simple port randomisation (RFC 6056, algorithm 1).
  const std::uint16_t start = static_cast<std::uint16_t>(randomU32() % kEphemeralCount);
  for (std::uint32_t i = 0; i < kEphemeralCount; ++i) {
    const auto candidate =
        static_cast<std::uint16_t>(kEphemeralFirst + (start + i) % kEphemeralCount);
    if (!tcp_.contains(makeFlowKey(remote, port, candidate)))
      return candidate;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> Stack::pickUdpPort() {
  const std::uint16_t start = static_cast<std::uint16_t>(randomU32() % kEphemeralCount);
  for (std::uint32_t i = 0; i < kEphemeralCount; ++i) {
    const auto candidate =
        static_cast<std::uint16_t>(kEphemeralFirst + (start + i) % kEphemeralCount);
    if (!udp_.contains(candidate))
      return candidate;
  }
  return std::nullopt;
}

std::uint32_t Stack::initialSequence(const asio::ip::address& local, std::uint16_t localPort,
                                     const asio::ip::address& remote,
                                     std::uint16_t remotePort) const {
  // RFC 6528: ISN = M + F(localip, localport, remoteip, remoteport, secretkey).
  std::array<std::uint8_t, 32 + 16 + 2 + 16 + 2> input{};
  std::uint8_t* p = input.data();
  std::memcpy(p, secret_.data(), 32);
  const auto l = mapped(local), r = mapped(remote);
  std::memcpy(p + 32, l.data(), 16);
  wire::store16(p + 48, localPort);
  std::memcpy(p + 50, r.data(), 16);
  wire::store16(p + 66, remotePort);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  std::uint32_t f = randomU32();
  if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha256(), nullptr) == 1)
    f = wire::load32(digest);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count();
  return static_cast<std::uint32_t>(micros / 4) + f;
}

asio::awaitable<Expected<TcpConnection, std::error_code>> Stack::dial(std::string network,
                                                                      std::string hostPort,
                                                                      Clock::time_point deadline) {
  if (closed_)
    co_return unexpected(std::error_code(asio::error::operation_aborted));
  const bool v4Only = network == "tcp4";
  if (!v4Only && network != "tcp" && network != "tcp6")
    co_return unexpected(std::error_code(asio::error::operation_not_supported));
  const auto target = splitHostPort(hostPort);
  if (!target || target->port == 0)
    co_return unexpected(std::error_code(asio::error::invalid_argument));

  std::vector<asio::ip::address> candidates;
  std::error_code ec;
  auto literal = asio::ip::make_address(target->host, ec);
  if (!ec) {
    if (literal.is_v6() && literal.to_v6().is_v4_mapped())
      literal = asio::ip::make_address_v4(asio::ip::v4_mapped, literal.to_v6());
    if (v4Only && !literal.is_v4())
      co_return unexpected(std::error_code(asio::error::address_family_not_supported));
    if (network == "tcp6" && !literal.is_v6())
      co_return unexpected(std::error_code(asio::error::address_family_not_supported));
    candidates.push_back(literal);
  } else {
    if (target->bracketed || network == "tcp6")
      co_return unexpected(std::error_code(asio::error::invalid_argument));
    auto found = co_await lookup(target->host, deadline);
    if (!found)
      co_return unexpected(found.error());
    for (const auto& a : *found)
      candidates.emplace_back(a);
  }

  std::error_code last = asio::error::host_unreachable;
  for (const auto& address : candidates) {
    auto conn = co_await connect(address, target->port, deadline);
    if (conn)
      co_return std::move(*conn);
    last = conn.error();
    if (last == asio::error::timed_out || last == asio::error::operation_aborted)
      break;
  }
  co_return unexpected(last);
}

bool Stack::behindTheTunnel(const asio::ip::address& a) const {
  if (isLocal(a) || a.is_unspecified() || a.is_loopback())
    return false;
  return !a.is_v4() || a.to_v4() != asio::ip::address_v4::broadcast();
}

asio::awaitable<Expected<TcpConnection, std::error_code>> Stack::connect(
    asio::ip::address remote, std::uint16_t port, Clock::time_point deadline) {
  // A SYN to these would only wait out the deadline: no peer can answer for them.
  if (!behindTheTunnel(remote))
    co_return unexpected(std::error_code(asio::error::access_denied));
  const auto local = localFor(remote);
  if (!local)
    co_return unexpected(std::error_code(asio::error::network_unreachable));
  if (budget_.left() < 2 * kTcpMinimumBuffer)
    co_return unexpected(std::error_code(asio::error::no_buffer_space));
  const auto localPort = pickTcpPort(remote, port);
  if (!localPort)
    co_return unexpected(std::error_code(asio::error::address_in_use));
  TcpConfig cfg;
  cfg.localPort = *localPort;
  cfg.remotePort = port;
  cfg.mss = mssFor(remote);
  cfg.iss = initialSequence(*local, *localPort, remote, port);
  cfg.tsOffset = randomU32();
  cfg.budget = &budget_;
  const FlowKey key = makeFlowKey(remote, port, *localPort);
  auto impl = std::make_shared<TcpConnectionImpl>(
      *this, key, wire::IpHeader{*local, remote, wire::kProtoTcp}, cfg);
  tcp_.emplace(key, impl);
  impl->start();
  const std::error_code ec = co_await impl->waitConnected(deadline);
  if (ec) {
    if (ec == asio::error::timed_out)
      impl->tcb().drop(ec);
    if (!closed_)
      forget(key);
    co_return unexpected(ec);
  }
  co_return TcpConnection(std::move(impl));
}

asio::awaitable<Expected<std::vector<asio::ip::address_v4>, std::error_code>> Stack::lookup(
    std::string host, Clock::time_point deadline) {
  using Result = Expected<std::vector<asio::ip::address_v4>, std::error_code>;
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (literal.is_v4())
      co_return Result(std::vector{literal.to_v4()});
    if (literal.to_v6().is_v4_mapped())
      co_return Result(
          std::vector{asio::ip::make_address_v4(asio::ip::v4_mapped, literal.to_v6())});
    co_return unexpected(std::error_code(asio::error::address_family_not_supported));
  }
  const auto name = dns::normalizeName(host);
  if (!name)
    co_return unexpected(std::error_code(asio::error::host_not_found));

  auto attempt = std::chrono::milliseconds(1000);
  while (true) {
    bool anyTimedOut = false;
    std::error_code lastFailure = asio::error::host_not_found_try_again;
    for (const auto& server : config_.dnsServers) {
      if (closed_)
        co_return unexpected(std::error_code(asio::error::operation_aborted));
      const auto now = Clock::now();
      if (now >= deadline)
        co_return unexpected(std::error_code(asio::error::timed_out));
      const auto until = std::min(deadline, now + attempt);
      auto reply = co_await ask(server, *name, until);
      if (reply && (*reply)->kind == dns::AnswerKind::Truncated)
        reply = co_await askOverTcp(server, *name, deadline);
      if (!reply) {
        if (reply.error() == asio::error::timed_out)
          anyTimedOut = true;
        else if (reply.error() == asio::error::operation_aborted)
          co_return unexpected(reply.error());
        else
          lastFailure = reply.error();
        continue;
      }
      const dns::Answer& answer = **reply;
      switch (answer.kind) {
        case dns::AnswerKind::Addresses:
          if (answer.addresses.empty())
            co_return unexpected(std::error_code(asio::error::no_data));
          co_return Result(answer.addresses);
        case dns::AnswerKind::NoSuchName:
          co_return unexpected(std::error_code(asio::error::host_not_found));
        default:
          break;  // this server failed; ask the next
      }
    }
    if (!anyTimedOut)
      co_return unexpected(lastFailure);
    attempt = std::min(attempt * 2, std::chrono::milliseconds(4000));
  }
}

asio::awaitable<Expected<std::optional<dns::Answer>, std::error_code>> Stack::ask(
    const asio::ip::address& server, const std::string& name, Clock::time_point until) {
  const auto local = localFor(server);
  if (!local)
    co_return unexpected(std::error_code(asio::error::network_unreachable));
  const auto port = pickUdpPort();
  if (!port)
    co_return unexpected(std::error_code(asio::error::address_in_use));
  asio::steady_timer wake(executor_);
  PendingQuery query{server, static_cast<std::uint16_t>(randomU32()), name, &wake, {}, false};
  // The query lives in this frame, which may also be destroyed while suspended (an executor
  // torn down with the operation pending): it must never stay registered past it.
  struct Registration {
    std::unordered_map<std::uint16_t, PendingQuery*>& table;
    std::uint16_t port;
    ~Registration() { table.erase(port); }
  } registration{udp_, *port};
  udp_.emplace(*port, &query);
  const auto message = dns::buildQuery(query.id, name);
  sendUdp(wire::IpHeader{*local, server, wire::kProtoUdp}, *port, kDnsPort, message);
  wake.expires_at(until);
  std::error_code ec;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (closed_)
    co_return unexpected(std::error_code(asio::error::operation_aborted));
  if (query.answer)
    co_return std::optional<dns::Answer>(std::move(query.answer));
  if (query.unreachable)
    co_return unexpected(std::error_code(asio::error::connection_refused));
  co_return unexpected(std::error_code(asio::error::timed_out));
}

asio::awaitable<Expected<std::optional<dns::Answer>, std::error_code>> Stack::askOverTcp(
    asio::ip::address server, std::string name, Clock::time_point until) {
  auto dialled = co_await connect(server, kDnsPort, until);
  if (!dialled)
    co_return unexpected(dialled.error());
  auto conn = std::make_shared<TcpConnection>(std::move(*dialled));
  // Reads wait without a deadline of their own: the connection is cut when it passes.
  asio::steady_timer cut(executor_, until);
  cut.async_wait([weak = std::weak_ptr<TcpConnection>(conn)](std::error_code ec) {
    if (auto c = weak.lock(); c && !ec)
      c->abort();
  });
  const auto id = static_cast<std::uint16_t>(randomU32());
  const auto query = dns::buildQuery(id, name);
  std::vector<std::uint8_t> message(2 + query.size());  // RFC 1035 4.2.2: behind its length
  wire::store16(message.data(), static_cast<std::uint16_t>(query.size()));
  std::copy(query.begin(), query.end(), message.begin() + 2);
  if (auto sent = co_await conn->writeAll(message); !sent)
    co_return unexpected(sent.error());
  std::vector<std::uint8_t> reply(2 + 0xffff);
  std::size_t got = 0;
  while (got < 2 || got < std::size_t{2} + wire::load16(reply.data())) {
    auto n = co_await conn->readSome(std::span(reply).subspan(got));
    if (!n)
      co_return unexpected(Clock::now() >= until ? std::error_code(asio::error::timed_out)
                                                 : n.error());
    if (*n == 0)
      co_return unexpected(std::error_code(asio::error::eof));
    got += *n;
  }
  conn->close();
  auto answer = dns::parseAnswer(std::span(reply).subspan(2, wire::load16(reply.data())), id, name);
  if (answer.kind == dns::AnswerKind::Truncated || answer.kind == dns::AnswerKind::NotOurs)
    answer.kind = dns::AnswerKind::ServerFailed;
  co_return std::optional<dns::Answer>(std::move(answer));
}

}  // namespace tunnel::net
