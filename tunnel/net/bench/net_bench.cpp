// Throughput of one TCP connection of the stack against the kernel's TCP through a TUN device
// in a private network namespace (needs root). Prints one line per case:
//   net_bench <direction> MiB/s cpu-s/GiB  for download and upload, optionally with a delay
// (round trip) and loss added in the stack's packet path, then what the kernel's TCP counted
// (D-SACKs it sent for data it already had, segments it sent again).
//
// usage: net_bench [--mib N] [--delay-ms D] [--loss P] [--late P --late-ms L]
// (--late: that share of packets each way arrives L ms late, behind those sent after it)

#include <fcntl.h>
#include <net/if.h>
// after net/if.h, whose definitions linux/if.h would repeat
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/net.hpp"
#include "net/testing/kernel_tun.hpp"

using namespace tunnel::net;
using namespace std::chrono_literals;

namespace {

const auto kKernel = asio::ip::make_address_v4("10.78.0.1");
const auto kOurs = asio::ip::make_address_v4("10.78.0.2");

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The kernel's TCP counters in this namespace, from the paired header and value lines of
// /proc/net/netstat and /proc/net/snmp: "TcpExt:TCPDSACKOldSent" and the like.
std::vector<std::pair<std::string, long long>> kernelCounters() {
  std::vector<std::pair<std::string, long long>> out;
  for (const char* path : {"/proc/net/netstat", "/proc/net/snmp"}) {
    std::ifstream in(path);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
      std::istringstream n(names), v(values);
      std::string prefix, name, value;
      n >> prefix;
      v >> value;
      while (n >> name && v >> value)
        out.emplace_back(prefix + name, std::atoll(value.c_str()));
    }
  }
  return out;
}

// What the kernel's side of the transfer counted: D-SACKs it sent as receiver, and the
// segments it sent again as sender.
void printKernelDelta(const std::vector<std::pair<std::string, long long>>& before) {
  const auto after = kernelCounters();
  for (const char* key : {"TcpExt:TCPDSACKOldSent", "TcpExt:TCPDSACKOfoSent", "Tcp:RetransSegs"}) {
    long long a = 0, b = 0;
    for (const auto& [k, v] : after)
      if (k == key)
        a = v;
    for (const auto& [k, v] : before)
      if (k == key)
        b = v;
    std::printf("  kernel %s %lld\n", key, a - b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int delayMs = 0;
  double loss = 0, late = 0;
  int lateMs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--mib")
      mib = std::stoul(argv[i + 1]);
    if (key == "--delay-ms")
      delayMs = std::stoi(argv[i + 1]);
    if (key == "--loss")
      loss = std::stod(argv[i + 1]);
    if (key == "--late")
      late = std::stod(argv[i + 1]);
    if (key == "--late-ms")
      lateMs = std::stoi(argv[i + 1]);
  }
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::puts("net_bench: needs root (network namespace and TUN device)");
    return 77;
  }
  tunnel::net::test_support::configureInterface("lo", 0);
  const int fd = tunnel::net::test_support::openKernelTun("nbench0", kKernel.to_uint(), 10000);
  if (fd < 0) {
    std::puts("net_bench: cannot set up the TUN device");
    return 1;
  }
  asio::io_context io;
  asio::posix::stream_descriptor tun(io, fd);
  InterfaceConfig config;
  config.addresses = {kOurs};
  config.dnsServers = {kKernel};
  // The delay is added in the stack's own packet path, half in each direction.
  if (loss > 0 || delayMs > 0 || late > 0)
    config.impairment = PathImpairment{loss,
                                       late,
                                       0,
                                       1,
                                       std::chrono::milliseconds(delayMs / 2),
                                       std::chrono::milliseconds(lateMs)};
  auto network = *Network::create(io.get_executor(), config);
  network->setPacketSink(
      [fd](std::span<const std::uint8_t> p) { (void)!::write(fd, p.data(), p.size()); });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        while (true) {
          std::error_code ec;
          const std::size_t n = co_await tun.async_read_some(
              asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec)
            co_return;
          network->deliverPacket(std::span(buf.data(), n));
        }
      },
      asio::detached);

  asio::ip::tcp::acceptor acceptor(io, {kKernel, 0});
  const std::string target = "10.78.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const std::size_t total = mib * 1024 * 1024;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const bool download : {true, false}) {
          asio::co_spawn(
              io,
              [&, download]() -> asio::awaitable<void> {
                auto s = co_await acceptor.async_accept(asio::use_awaitable);
                std::vector<std::uint8_t> chunk(256 * 1024, 7);
                std::error_code ec;
                if (download) {
                  for (std::size_t sent = 0; sent < total && !ec; sent += chunk.size())
                    co_await asio::async_write(s, asio::buffer(chunk),
                                               asio::redirect_error(asio::use_awaitable, ec));
                } else {
                  while (!ec)
                    co_await s.async_read_some(asio::buffer(chunk),
                                               asio::redirect_error(asio::use_awaitable, ec));
                }
              },
              asio::detached);
          auto conn = co_await network->dial("tcp4", target, Clock::now() + 5s);
          if (!conn) {
            std::printf("net_bench: dial failed: %s\n", conn.error().message().c_str());
            break;
          }
          const auto kernelBefore = kernelCounters();
          const auto start = Clock::now();
          const double cpu0 = cpuSeconds();
          std::vector<std::uint8_t> buf(256 * 1024, 9);
          std::size_t moved = 0;
          if (download) {
            while (moved < total) {
              auto n = co_await conn->readSome(buf);
              if (!n || *n == 0)
                break;
              moved += *n;
            }
          } else {
            while (moved < total) {
              if (!co_await conn->writeAll(buf))
                break;
              moved += buf.size();
            }
          }
          const double secs = std::chrono::duration<double>(Clock::now() - start).count();
          const double cpu = cpuSeconds() - cpu0;
          std::printf("%-8s delay=%dms loss=%.3f  %8.1f MiB/s  %6.2f cpu-s/GiB (both stacks)\n",
                      download ? "download" : "upload", delayMs, loss, moved / secs / 1048576.0,
                      cpu / (moved / 1073741824.0));
          conn->close();
          printKernelDelta(kernelBefore);
        }
        network->close();
        io.stop();
      },
      asio::detached);
  io.run();
  return 0;
}
