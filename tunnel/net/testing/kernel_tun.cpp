#include "net/testing/kernel_tun.hpp"

#include <fcntl.h>
#include <net/if.h>
// after net/if.h, whose definitions linux/if.h would repeat
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tunnel::net::test_support {

namespace {

bool applyAddressAndUp(int s, ifreq& ifr, std::uint32_t address) {
  bool ok = true;
  if (address != 0) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(address);
    ok = ok && ioctl(s, SIOCSIFADDR, &ifr) == 0;
    sin->sin_addr.s_addr = htonl(0xffffff00u);
    ok = ok && ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  }
  ok = ok && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
}

bool configure(const char* name, std::uint32_t address, int txQueueLength) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0)
    return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  const bool ok = applyAddressAndUp(s, ifr, address);
  if (ok && txQueueLength > 0) {
    ifr.ifr_qlen = txQueueLength;
    ioctl(s, SIOCSIFTXQLEN, &ifr);  // a longer queue only helps; the default still works
  }
  close(s);
  return ok;
}

}  // namespace

bool configureInterface(const char* name, std::uint32_t address) {
  return configure(name, address, 0);
}

int openKernelTun(const char* name, std::uint32_t kernelAddress, int txQueueLength) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0 || !configure(ifr.ifr_name, kernelAddress, txQueueLength)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tunnel::net::test_support
