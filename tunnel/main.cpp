// tunnel: named WireGuard tunnels in user space, each with a SOCKS5 endpoint on 127.0.0.1,
// driven by JSON lines on standard input and output.

#include "control/control.hpp"

int main(int argc, char** argv) {
  return tunnel::control::runHelper(argc, argv);
}
