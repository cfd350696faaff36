#include "wg/peer.hpp"

#include <algorithm>
#include <cstring>

#include "wg/message.hpp"

namespace tunnel::wg {

namespace {

// More handshake messages than this within a second put the peer under load.
constexpr int kHandshakesPerSecond = 16;

ByteSpan bytesOf(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Each handshake holds its own copy of the long-term keys, wiped with its state.
HandshakeState wireguardHandshake(bool initiator, const SecretKey& localPrivate,
                                  const Bytes32& responderStatic, const SecretKey& psk) {
  return initializeHandshake(kConstruction, bytesOf(kIdentifier), initiator, localPrivate.copy(),
                             responderStatic, psk.copy());
}

std::array<std::uint8_t, kTimestampSize> timestampOf(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return tai64n(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

// The length an IP packet claims for itself, or 0 when the header is not one.
std::size_t ipLength(ByteSpan p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    std::size_t total = std::size_t(p[2]) << 8 | p[3];
    return total >= 20 ? total : 0;
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6)
    return 40 + (std::size_t(p[4]) << 8 | p[5]);
  return 0;
}

bool due(const std::optional<Clock::time_point>& t, Clock::time_point now) {
  return t && *t <= now;
}

}  // namespace

Peer::Peer(SecretKey localPrivate, const Bytes32& remotePublic, SecretKey psk, PeerHooks hooks)
    : localPrivate_(std::move(localPrivate)),
      localPublic_(publicKey(localPrivate_)),
      remotePublic_(remotePublic),
      psk_(std::move(psk)),
      hooks_(std::move(hooks)) {
  checker_.setLocalStatic(localPublic_);
  generator_.setRemoteStatic(remotePublic_);
  if (!hooks_.jitter) {
    hooks_.jitter = [] { return std::chrono::milliseconds(randomUniform(kMaxJitter.count() + 1)); };
  }
}

void Peer::setPersistentKeepalive(std::chrono::seconds interval, Clock::time_point now) {
  persistentInterval_ = interval;
  persistentAt_.reset();
  // A fresh interval opens the path at once, which also starts the first handshake.
  if (interval.count() > 0)
    sendKeepalive(now);
}

bool Peer::usable(const Keypair& kp, Clock::time_point now) const {
  return now - kp.born < kRejectAfterTime && kp.sendCounter < kRejectAfterMessages;
}

void Peer::sendPacket(ByteSpan packet, Clock::time_point now) {
  if (current_ && usable(*current_, now) && encryptAndSend(packet, now))
    return;
  if (queue_.size() >= kMaxQueuedPackets)
    queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
  initiateHandshake(now, false);
}

void Peer::sendKeepalive(Clock::time_point now) {
  if (current_ && usable(*current_, now)) {
    encryptAndSend(ByteSpan(), now);
  } else {
    if (queue_.empty())
      queue_.emplace_back();
    initiateHandshake(now, false);
  }
}

bool Peer::encryptAndSend(ByteSpan packet, Clock::time_point now) {
  Keypair& kp = *current_;
  std::uint64_t counter = kp.sendCounter++;
  if (counter >= kRejectAfterMessages)
    return false;
  std::size_t padded = (packet.size() + 15) & ~std::size_t(15);
  if (packet.size() <= static_cast<std::size_t>(std::max(mtu_, 0))) {
    padded = std::min(padded, static_cast<std::size_t>(mtu_));
  }
  padded = std::max(padded, packet.size());
  // Header, then the padded packet, then the tag; every byte is written below, so a reused
  // buffer's old contents never leave.
  std::vector<std::uint8_t> out =
      hooks_.datagramBuffer ? hooks_.datagramBuffer() : std::vector<std::uint8_t>();
  out.resize(kTransportHeaderSize + padded + kAeadTag);
  writeTransportHeader(kp.remoteIndex, counter, out.data());
  std::uint8_t* body = out.data() + kTransportHeaderSize;
  if (padded == packet.size()) {
    kp.sealer.seal(counter, packet, body);  // a full-sized packet: sealed straight across
  } else {
    std::fill(std::copy(packet.begin(), packet.end(), body), body + padded, 0);
    kp.sealer.seal(counter, ByteSpan(body, padded), body);
  }
  txBytes_ += out.size();
  hooks_.sendDatagram(std::move(out));
  anyPacketSent(now);
  if (!packet.empty() && !newHandshakeAt_)
    newHandshakeAt_ = now + kKeepaliveTimeout + kRekeyTimeout;
  bool old = kp.initiator && now - kp.born >= kRekeyAfterTime;
  if (counter + 1 >= kRekeyAfterMessages || old)
    initiateHandshake(now, false);
  return true;
}

void Peer::anyPacketSent(Clock::time_point now) {
  keepaliveAt_.reset();
  if (persistentInterval_.count() > 0)
    persistentAt_ = now + persistentInterval_;
}

void Peer::anyPacketReceived(Clock::time_point now) {
  newHandshakeAt_.reset();
  if (persistentInterval_.count() > 0)
    persistentAt_ = now + persistentInterval_;
}

std::uint32_t Peer::freshIndex() const {
  for (;;) {
    std::uint32_t idx = 0;
    randomBytes(reinterpret_cast<std::uint8_t*>(&idx), sizeof idx);
    bool taken = (pending_ && pending_->localIndex == idx);
    for (const auto* kp : {previous_.get(), current_.get(), next_.get()}) {
      taken = taken || (kp && kp->localIndex == idx);
    }
    if (!taken)
      return idx;
  }
}

void Peer::initiateHandshake(Clock::time_point now, bool retry) {
  if (!retry) {
    // One initiation per Rekey-Timeout; the retransmission timer takes over from there.
    if (lastInitiationSent_ && now - *lastInitiationSent_ < kRekeyTimeout)
      return;
    if (!pending_ || !firstAttempt_)
      firstAttempt_ = now;
  } else if (firstAttempt_ && now - *firstAttempt_ >= kRekeyAttemptTime) {
    pending_.reset();
    retransmitAt_.reset();
    firstAttempt_.reset();
    queue_.clear();
    return;
  }
  PendingHandshake hs{wireguardHandshake(true, localPrivate_, remotePublic_, psk_), freshIndex()};
  auto stamp = timestampOf(hooks_.wallClock());
  auto noise = writeMessage1(hs.state, generatePrivateKey(), stamp);
  if (!noise)
    return;
  Initiation m;
  m.sender = hs.localIndex;
  std::memcpy(m.noise.data(), noise->data(), m.noise.size());
  auto bytes = writeInitiation(m);
  generator_.addMacs(bytes, now);
  pending_ = std::move(hs);
  lastInitiationSent_ = now;
  retransmitAt_ = now + kRekeyTimeout + hooks_.jitter();
  txBytes_ += bytes.size();
  hooks_.sendDatagram(std::move(bytes));
  anyPacketSent(now);
}

bool Peer::admitHandshake(ByteSpan datagram, std::uint32_t sender, ByteSpan source, bool initiation,
                          Clock::time_point now) {
  MacCheck check = checker_.check(datagram, source, now);
  if (check == MacCheck::Invalid)
    return false;
  // Only what knew our public key counts toward the load: garbage must not force cookie
  // round trips on the real peer.
  if (now - loadWindowStart_ >= 1s) {
    loadWindowStart_ = now;
    handshakesInWindow_ = 0;
  }
  bool underLoad = underLoadForced_ || ++handshakesInWindow_ > kHandshakesPerSecond;
  if (underLoad && check != MacCheck::ValidMacWithCookie) {
    hooks_.sendDatagram(checker_.createReply(datagram, sender, source, now));
    return false;
  }
  // A cookie proves the address, not the sender: one address replaying a cookie-carrying
  // initiation would otherwise cost a Diffie-Hellman operation each time.
  if (underLoad && initiation && !limiter_.allow(source.first(source.size() - 2), now))
    return false;
  return true;
}

Received Peer::receive(ByteSpan datagram, ByteSpan source, Clock::time_point now) {
  Received out;
  auto message = parseMessage(datagram);
  if (!message)
    return out;
  if (auto* m = std::get_if<Initiation>(&*message)) {
    consumeInitiation(*m, datagram, source, now, out);
  } else if (auto* r = std::get_if<Response>(&*message)) {
    consumeResponse(*r, datagram, source, now, out);
  } else if (auto* c = std::get_if<CookieReply>(&*message)) {
    if (pending_ && c->receiver == pending_->localIndex)
      generator_.consumeReply(*c, now);
  } else {
    consumeTransport(std::get<Transport>(*message), datagram, now, out);
  }
  return out;
}

void Peer::consumeInitiation(const Initiation& m, ByteSpan datagram, ByteSpan source,
                             Clock::time_point now, Received& out) {
  if (!admitHandshake(datagram, m.sender, source, true, now))
    return;
  HandshakeState hs = wireguardHandshake(false, localPrivate_, Bytes32{}, psk_);
  auto stamp = readMessage1(hs, m.noise, kTimestampSize);
  if (!stamp || !equalConstantTime(hs.remoteStatic, remotePublic_))
    return;
  // A replayed initiation carries a timestamp we have already seen.
  if (std::memcmp(stamp->data(), lastTimestamp_.data(), kTimestampSize) <= 0)
    return;
  auto noise = writeMessage2(hs, generatePrivateKey(), ByteSpan());
  if (!noise)
    return;
  std::memcpy(lastTimestamp_.data(), stamp->data(), kTimestampSize);
  rxBytes_ += datagram.size();
  out.authenticated = true;
  anyPacketReceived(now);

  auto kp = std::make_unique<Keypair>(split(hs));
  kp->localIndex = freshIndex();
  kp->remoteIndex = m.sender;
  kp->born = now;
  kp->initiator = false;
  Response r;
  r.sender = kp->localIndex;
  r.receiver = m.sender;
  std::memcpy(r.noise.data(), noise->data(), r.noise.size());
  // The responder's keypair waits as "next" until the initiator's first data confirms it.
  next_ = std::move(kp);
  auto bytes = writeResponse(r);
  generator_.addMacs(bytes, now);
  txBytes_ += bytes.size();
  hooks_.sendDatagram(std::move(bytes));
  anyPacketSent(now);
}

void Peer::consumeResponse(const Response& m, ByteSpan datagram, ByteSpan source,
                           Clock::time_point now, Received& out) {
  if (!pending_ || m.receiver != pending_->localIndex)
    return;
  if (!admitHandshake(datagram, m.sender, source, false, now))
    return;
  // A response that fails leaves the pending handshake as it was, for the genuine one.
  HandshakeState hs = pending_->state.copy();
  if (!readMessage2(hs, m.noise))
    return;
  auto kp = std::make_unique<Keypair>(split(hs));
  kp->localIndex = pending_->localIndex;
  kp->remoteIndex = m.sender;
  kp->born = now;
  kp->initiator = true;
  pending_.reset();
  next_.reset();
  previous_ = std::move(current_);
  current_ = std::move(kp);
  rxBytes_ += datagram.size();
  out.authenticated = true;
  anyPacketReceived(now);
  handshakeCompleted(now);
  // Key confirmation: the responder may use the session only after our first packet.
  if (queue_.empty())
    queue_.emplace_back();
  flushQueue(now);
}

void Peer::handshakeCompleted(Clock::time_point now) {
  retransmitAt_.reset();
  firstAttempt_.reset();
  lastInitiationSent_.reset();
  rekeyOnReceiveSent_ = false;
  lastHandshake_ = now;
  lastHandshakeWall_ = hooks_.wallClock();
}

void Peer::flushQueue(Clock::time_point now) {
  while (!queue_.empty() && current_ && usable(*current_, now)) {
    auto packet = std::move(queue_.front());
    queue_.pop_front();
    encryptAndSend(packet, now);
  }
}

Keypair* Peer::keypairFor(std::uint32_t localIndex) {
  for (auto* kp : {current_.get(), next_.get(), previous_.get()}) {
    if (kp && kp->localIndex == localIndex)
      return kp;
  }
  return nullptr;
}

void Peer::consumeTransport(const Transport& m, ByteSpan datagram, Clock::time_point now,
                            Received& out) {
  Keypair* kp = keypairFor(m.receiver);
  if (!kp || now - kp->born >= kRejectAfterTime || !kp->replay.check(m.counter))
    return;
  rxPlain_.resize(m.sealed.size() - kAeadTag);
  if (!kp->opener.open(m.counter, m.sealed, rxPlain_.data()))
    return;
  if (!kp->replay.commit(m.counter))
    return;
  rxBytes_ += datagram.size();
  out.authenticated = true;
  anyPacketReceived(now);
  if (kp == next_.get()) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    handshakeCompleted(now);
    flushQueue(now);
  }
  if (current_ && current_->initiator && !rekeyOnReceiveSent_ &&
      now - current_->born >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    rekeyOnReceiveSent_ = true;
    initiateHandshake(now, false);
  }
  if (rxPlain_.empty())
    return;  // a keepalive
  std::size_t length = ipLength(rxPlain_);
  if (length == 0 || length > rxPlain_.size())
    return;
  if (!keepaliveAt_)
    keepaliveAt_ = now + kKeepaliveTimeout;
  out.packet = ByteSpan(rxPlain_.data(), length);
}

void Peer::zeroKeys() {
  previous_.reset();
  current_.reset();
  next_.reset();
  pending_.reset();
  retransmitAt_.reset();
  firstAttempt_.reset();
  queue_.clear();
}

void Peer::tick(Clock::time_point now) {
  if (due(retransmitAt_, now)) {
    retransmitAt_.reset();
    if (pending_)
      initiateHandshake(now, true);
  }
  if (due(keepaliveAt_, now)) {
    keepaliveAt_.reset();
    sendKeepalive(now);
  }
  if (due(newHandshakeAt_, now)) {
    newHandshakeAt_.reset();
    lastInitiationSent_.reset();
    initiateHandshake(now, false);
  }
  if (due(persistentAt_, now)) {
    persistentAt_.reset();
    sendKeepalive(now);
  }
  if (lastHandshake_ && now - *lastHandshake_ >= 3 * kRejectAfterTime) {
    lastHandshake_.reset();
    zeroKeys();
  }
}

std::optional<Clock::time_point> Peer::nextTimer() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](const std::optional<Clock::time_point>& t) {
    if (t && (!next || *t < *next))
      next = t;
  };
  consider(retransmitAt_);
  consider(keepaliveAt_);
  consider(newHandshakeAt_);
  consider(persistentAt_);
  if (lastHandshake_)
    consider(*lastHandshake_ + 3 * kRejectAfterTime);
  return next;
}

}  // namespace tunnel::wg
