// tunnel-peer: a test-only WireGuard peer made of our own device over a TUN device, so that
// `tunnel` can be measured against a peer faster than itself. Not installed.
//
// usage: tunnel-peer --tun NAME --address A.B.C.D/P [--mtu N] [--offload on|off]
//                    --config PATH|-
//
// The configuration is the device's "set" text (private_key=<hex>, listen_port=, public_key=,
// allowed_ip=, ...), read from the file or standard input up to its end; keys never appear on
// the command line or in anything printed. Prints one line when up, then runs until SIGINT or
// SIGTERM. Needs CAP_NET_ADMIN; meant for a network namespace of its own.

#include <fcntl.h>
#include <net/if.h>
// after net/if.h, whose definitions linux/if.h would repeat
#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "offload.hpp"
#include "wg/wg.hpp"

namespace {

// A configuration longer than this is not a test peer's.
constexpr std::size_t kConfigMost = 64 * 1024;
// Reads from the TUN device per wakeup before the event loop runs other work.
constexpr int kReadsPerWakeup = 256;
// A virtio header and the largest super-packet the kernel hands over.
constexpr std::size_t kFrameMost = tunnel_peer::kVirtioHeaderSize + 65536;

struct Options {
  std::string tun;
  std::string address;
  int prefix = 24;
  int mtu = 1420;
  bool offload = true;
  std::string config;
};

bool parseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  if (argc % 2 == 0)
    return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--tun") {
      o.tun = value;
    } else if (key == "--address") {
      auto slash = value.find('/');
      o.address = value.substr(0, slash);
      if (slash != std::string::npos && !parseInt(value.substr(slash + 1), o.prefix))
        return std::nullopt;
    } else if (key == "--mtu") {
      if (!parseInt(value, o.mtu))
        return std::nullopt;
    } else if (key == "--offload" && (value == "on" || value == "off")) {
      o.offload = value == "on";
    } else if (key == "--config") {
      o.config = value;
    } else {
      return std::nullopt;
    }
  }
  if (o.tun.empty() || o.tun.size() >= IFNAMSIZ || o.address.empty() || o.config.empty() ||
      o.prefix < 0 || o.prefix > 32)
    return std::nullopt;
  return o;
}

// The whole configuration text, or nothing when it cannot be read or is too long.
std::optional<std::string> readConfig(const std::string& path) {
  const int fd = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text(kConfigMost + 1, '\0');
  std::size_t used = 0;
  ssize_t n = 0;
  while (used < text.size() && (n = read(fd, text.data() + used, text.size() - used)) > 0)
    used += static_cast<std::size_t>(n);
  close(fd);
  if (n < 0 || used > kConfigMost) {
    explicit_bzero(text.data(), text.size());
    return std::nullopt;
  }
  text.resize(used);
  return text;
}

bool configureInterface(const Options& o) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, o.tun.c_str(), IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  bool ok = inet_pton(AF_INET, o.address.c_str(), &sin->sin_addr) == 1 &&
            ioctl(s, SIOCSIFADDR, &ifr) == 0;
  sin->sin_addr.s_addr = htonl(o.prefix == 0 ? 0 : ~0u << (32 - o.prefix));
  ok = ok && ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  ifr.ifr_mtu = o.mtu;
  ok = ok && ioctl(s, SIOCSIFMTU, &ifr) == 0;
  ok = ok && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// With offload the device exchanges frames (virtio header, packet) and the kernel may hand
// over TCP super-packets with their checksums left to us.
int openTun(const std::string& name, bool offload) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const unsigned features = TUN_F_CSUM | TUN_F_TSO4;
  int headerSize = static_cast<int>(tunnel_peer::kVirtioHeaderSize);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0 ||
      (offload &&
       (ioctl(fd, TUNSETVNETHDRSZ, &headerSize) != 0 || ioctl(fd, TUNSETOFFLOAD, features) != 0))) {
    close(fd);
    return -1;
  }
  return fd;
}

// The TUN device as the WireGuard device's IP side: what the kernel routes into the device
// goes to the peer, and what the peer sends is written to the kernel.
class TunEndpoint final : public tunnel::wg::PacketEndpoint,
                          public std::enable_shared_from_this<TunEndpoint> {
 public:
  TunEndpoint(asio::io_context& io, int fd, int mtu, bool offload)
      : fd_(fd),
        tun_(io, fd),
        mtu_(mtu),
        offload_(offload),
        buffer_(kFrameMost),
        coalescer_([fd](tunnel_peer::Bytes frame) { writeFrame(fd, frame); }) {}

  void setPacketSink(Sink sink) override { sink_ = std::move(sink); }
  void deliverPacket(std::span<const std::uint8_t> packet) override {
    if (offload_) {
      coalescer_.add(packet);
    } else {
      writeFrame(fd_, packet);
    }
  }
  void deliveryBatchDone() override { coalescer_.flush(); }
  int mtu() const override { return mtu_; }

  void start() { awaitReadable(); }
  void stop() {
    std::error_code ec;
    tun_.close(ec);
  }

 private:
  void awaitReadable() {
    tun_.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](std::error_code ec) {
                      if (!ec)
                        self->drain();
                    });
  }

  // The kernel takes a TUN write whole or not at all; a packet it refuses is a lost one.
  static void writeFrame(int fd, tunnel_peer::Bytes frame) {
    (void)!::write(fd, frame.data(), frame.size());
  }

  void drain() {
    for (int i = 0; i < kReadsPerWakeup; ++i) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n <= 0 || !sink_)
        break;
      std::span<std::uint8_t> frame(buffer_.data(), static_cast<std::size_t>(n));
      if (offload_) {
        tunnel_peer::splitFrame(frame, segment_, sink_);
      } else {
        sink_(frame);
      }
    }
    awaitReadable();
  }

  int fd_;
  asio::posix::stream_descriptor tun_;
  int mtu_;
  bool offload_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> segment_;
  tunnel_peer::Coalescer coalescer_;
  Sink sink_;
};

int run(const Options& options) {
  auto config = readConfig(options.config);
  if (!config) {
    std::fprintf(stderr, "tunnel-peer: cannot read the configuration (at most %zu bytes)\n",
                 kConfigMost);
    return 1;
  }
  bool offload = options.offload;
  int fd = openTun(options.tun, offload);
  if (fd < 0 && offload) {
    // A kernel without TUN offloads still carries plain packets, only at more cost per byte.
    offload = false;
    fd = openTun(options.tun, offload);
  }
  if (fd < 0 || !configureInterface(options)) {
    explicit_bzero(config->data(), config->size());
    std::fprintf(stderr, "tunnel-peer: cannot set up TUN device %s: %s\n", options.tun.c_str(),
                 std::strerror(errno));
    return 1;
  }
  asio::io_context io(1);
  auto tun = std::make_shared<TunEndpoint>(io, fd, options.mtu, offload);
  auto device = tunnel::wg::Device::create(io.get_executor(), tun);
  if (!device) {
    explicit_bzero(config->data(), config->size());
    std::fprintf(stderr, "tunnel-peer: %s\n", device.error().c_str());
    return 1;
  }
  auto configured = (*device)->ipcSet(*config);
  explicit_bzero(config->data(), config->size());
  if (!configured) {
    std::fprintf(stderr, "tunnel-peer: configuration: %s\n", configured.error().c_str());
    return 1;
  }
  if (auto started = (*device)->up(); !started) {
    std::fprintf(stderr, "tunnel-peer: %s\n", started.error().c_str());
    return 1;
  }
  tun->start();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) {
    (*device)->close();
    tun->stop();
    io.stop();
  });
  std::printf("tunnel-peer: up on %s%s\n", options.tun.c_str(), offload ? "" : " without offload");
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: tunnel-peer --tun NAME --address A.B.C.D/P [--mtu N] [--offload on|off] "
                 "--config PATH|-\n");
    return 2;
  }
  return run(*options);
}
