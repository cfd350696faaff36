// The accept loop and the per-client coroutine of the SOCKS5 endpoint.

#include "socks/socks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

namespace tunnel::socks {

namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kClientBufferSize = 4096;
constexpr std::size_t kRelayChunkFirst = 4 * 1024;
constexpr std::size_t kRelayChunkMost = 256 * 1024;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// The client side of one SOCKS5 connection: the socket, the 4096-byte read buffer in front of
// it (for the handshake only), and the handshake deadline. Shared with the deadline timer's
// handler, which may run after handle() has returned.
struct Client {
  explicit Client(asio::ip::tcp::socket s)
      : socket(std::move(s)), deadline(socket.get_executor()) {}

  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  bool expired = false;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kClientBufferSize);
  std::size_t begin = 0;
  std::size_t end = 0;

  std::span<const std::uint8_t> buffered() const { return {buffer.data() + begin, end - begin}; }
};

void armDeadline(const std::shared_ptr<Client>& client, std::chrono::milliseconds after) {
  client->deadline.expires_after(after);
  client->deadline.async_wait([weak = std::weak_ptr<Client>(client)](std::error_code ec) {
    auto c = weak.lock();
    if (ec || !c) {
      return;
    }
    c->expired = true;
    std::error_code ignored;
    c->socket.cancel(ignored);
  });
}

// Reads exactly into.size() bytes through the client's buffer.
asio::awaitable<bool> readExact(Client& client, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    if (client.begin == client.end) {
      if (client.expired) {
        co_return false;
      }
      auto [ec, n] = co_await client.socket.async_read_some(
          asio::buffer(client.buffer.data(), client.buffer.size()), kUseTuple);
      if (ec || n == 0 || client.expired) {
        co_return false;
      }
      client.begin = 0;
      client.end = n;
    }
    const std::size_t take = std::min(into.size() - done, client.end - client.begin);
    std::copy_n(client.buffer.data() + client.begin, take, into.data() + done);
    client.begin += take;
    done += take;
  }
  co_return true;
}

asio::awaitable<bool> writeToClient(Client& client, std::span<const std::uint8_t> bytes) {
  if (client.expired) {
    co_return false;
  }
  auto [ec, n] = co_await asio::async_write(client.socket, asio::buffer(bytes.data(), bytes.size()),
                                            kUseTuple);
  co_return !ec && !client.expired;
}

asio::awaitable<void> sendReply(Client& client, Reply rep) {
  const auto bytes = replyBytes(rep);
  co_await writeToClient(client, bytes);
}

// A relay direction's buffer: none while nothing waits to be read (thousands of connections may
// idle), 4 KiB once something does, doubled each time a read fills it so that a bulk transfer
// soon moves large chunks per system call. What it grows by comes from the tunnel's memory
// budget, and goes back when the relay ends.
class RelayChunk {
 public:
  explicit RelayChunk(Tunnel& tunnel) : tunnel_(tunnel) {}
  ~RelayChunk() { tunnel_.giveMemory(taken_); }
  RelayChunk(const RelayChunk&) = delete;
  RelayChunk& operator=(const RelayChunk&) = delete;

  std::span<std::uint8_t> space() {
    if (bytes_.empty()) {
      bytes_.resize(kRelayChunkFirst);
    }
    return bytes_;
  }
  void filled(std::size_t n) {
    if (n == bytes_.size() && bytes_.size() < kRelayChunkMost &&
        tunnel_.takeMemory(bytes_.size())) {
      taken_ += bytes_.size();
      bytes_.resize(bytes_.size() * 2);
    }
  }
  // Nothing to read for now: a first-sized buffer goes; a grown one stays for the bulk
  // transfer's next read.
  void idle() {
    if (bytes_.size() <= kRelayChunkFirst) {
      std::vector<std::uint8_t>().swap(bytes_);
    }
  }

 private:
  Tunnel& tunnel_;
  std::vector<std::uint8_t> bytes_;
  std::size_t taken_ = 0;
};

// A relay direction that failed (rather than ended) must not look like a complete transfer
// to the other side: both connections are then reset.
void abortBoth(Client& client, Upstream& upstream) {
  upstream.abort();
  std::error_code ignored;
  client.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  client.socket.close(ignored);  // with a zero linger: RST; also ends the other direction
}

// Client to tunnel: the bytes the client sent ahead of the relay (already in the buffer) go
// first, then the socket is read directly.
asio::awaitable<void> copyClientToTunnel(Client& client, Upstream& upstream, Tunnel& tunnel) {
  if (auto early = client.buffered(); !early.empty()) {
    client.begin = client.end;
    if (!co_await upstream.writeAll(early)) {
      abortBoth(client, upstream);
      co_return;
    }
  }
  std::vector<std::uint8_t>().swap(client.buffer);
  client.begin = client.end = 0;
  RelayChunk chunk(tunnel);
  std::error_code ec;
  client.socket.non_blocking(true, ec);
  for (;;) {
    auto space = chunk.space();
    const std::size_t n = client.socket.read_some(asio::buffer(space.data(), space.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      chunk.idle();
      auto [waited] =
          co_await client.socket.async_wait(asio::ip::tcp::socket::wait_read, kUseTuple);
      if (waited) {
        abortBoth(client, upstream);
        co_return;
      }
      continue;
    }
    if (ec == asio::error::eof) {
      break;
    }
    if (ec || !co_await upstream.writeAll(space.first(n))) {
      abortBoth(client, upstream);
      co_return;
    }
    chunk.filled(n);
  }
  upstream.shutdownSend();
}

asio::awaitable<void> copyTunnelToClient(Client& client, Upstream& upstream, Tunnel& tunnel) {
  RelayChunk chunk(tunnel);
  for (;;) {
    chunk.idle();
    if (!co_await upstream.waitReadable()) {
      abortBoth(client, upstream);
      co_return;
    }
    auto space = chunk.space();
    auto n = co_await upstream.readSome(space);
    if (n && *n == 0) {
      break;
    }
    if (!n) {
      abortBoth(client, upstream);
      co_return;
    }
    auto [ec, written] =
        co_await asio::async_write(client.socket, asio::buffer(space.data(), *n), kUseTuple);
    if (ec) {
      abortBoth(client, upstream);
      co_return;
    }
    chunk.filled(*n);
  }
  std::error_code ignored;
  client.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Steps up to the destination text; nullopt when the client gets no dial (with or without a
// reply already sent).
asio::awaitable<std::optional<std::string>> readRequest(Client& client) {
  std::array<std::uint8_t, 255> scratch{};
  if (!co_await readExact(client, std::span(scratch.data(), 2)) || scratch[0] != kVersion) {
    co_return std::nullopt;
  }
  if (!co_await readExact(client, std::span(scratch.data(), scratch[1]))) {
    co_return std::nullopt;
  }
  if (!co_await writeToClient(client, kMethodChoice)) {
    co_return std::nullopt;
  }

  std::array<std::uint8_t, 4> header{};
  if (!co_await readExact(client, header) || header[0] != kVersion) {
    co_return std::nullopt;
  }
  if (header[1] != kCommandConnect) {
    co_await sendReply(client, Reply::CommandNotSupported);
    co_return std::nullopt;
  }

  std::string host;
  switch (header[3]) {
    case kAtypIpv4: {
      std::array<std::uint8_t, 4> v4{};
      if (!co_await readExact(client, v4)) {
        co_return std::nullopt;
      }
      host = ipv4Text(v4);
      break;
    }
    case kAtypDomain: {
      std::array<std::uint8_t, 1> length{};
      if (!co_await readExact(client, length) ||
          !co_await readExact(client, std::span(scratch.data(), length[0]))) {
        co_return std::nullopt;
      }
      host.assign(scratch.begin(), scratch.begin() + length[0]);
      break;
    }
    case kAtypIpv6: {
      std::array<std::uint8_t, 16> v6{};
      if (!co_await readExact(client, v6)) {
        co_return std::nullopt;
      }
      host = ipv6Text(v6);
      break;
    }
    default:
      co_await sendReply(client, Reply::AddressTypeNotSupported);
      co_return std::nullopt;
  }

  std::array<std::uint8_t, 2> port{};
  if (!co_await readExact(client, port)) {
    co_return std::nullopt;
  }
  co_return destinationText(host, static_cast<std::uint16_t>((port[0] << 8) | port[1]));
}

// Closes the upstream on every path out of handle(), before the client socket goes.
struct UpstreamCloser {
  std::unique_ptr<Upstream>& upstream;
  ~UpstreamCloser() {
    if (upstream) {
      upstream->close();
    }
  }
};

bool isPassingAcceptError(std::error_code ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<void> handle(asio::ip::tcp::socket socket, std::shared_ptr<Tunnel> tunnel,
                             Limits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto client = std::make_shared<Client>(std::move(socket));
  armDeadline(client, limits.handshake);

  auto destination = co_await readRequest(*client);
  if (!destination) {
    co_return;
  }

  auto dialled = co_await tunnel->dial(*destination, Clock::now() + limits.dial);
  if (!dialled) {
    co_await sendReply(*client, replyForDialError(dialled.error()));
    co_return;
  }
  std::unique_ptr<Upstream> upstream = std::move(*dialled);
  UpstreamCloser closer{upstream};
  if (!co_await writeToClient(*client, replyBytes(Reply::Succeeded))) {
    co_return;
  }
  client->deadline.cancel();
  tunnel->countConnection();

  co_await (copyClientToTunnel(*client, *upstream, *tunnel) &&
            copyTunnelToClient(*client, *upstream, *tunnel));
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor& listener, std::shared_ptr<Tunnel> tunnel,
                            Limits limits) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kUseTuple);
    if (ec) {
      if (!listener.is_open() || !isPassingAcceptError(ec)) {
        co_return;
      }
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(executor, handle(std::move(socket), tunnel, limits), asio::detached);
  }
}

}  // namespace tunnel::socks
