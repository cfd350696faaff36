#pragma once
// A TUN device whose far side is the Linux kernel's own TCP/IP, for tests and benchmarks that
// run our stack against the kernel. Needs root, and is meant for a private network namespace.

#include <cstdint>

namespace tunnel::net::test_support {

// Brings the interface up, first giving it address/24 when address is not 0.
bool configureInterface(const char* name, std::uint32_t address);

// Opens a non-blocking TUN device called name (IP packets, no extra header) with the kernel's
// side at kernelAddress/24, up. A txQueueLength above 0 lengthens the kernel's queue toward
// the descriptor. Returns the descriptor, or -1; closing it removes the device.
int openKernelTun(const char* name, std::uint32_t kernelAddress, int txQueueLength = 0);

}  // namespace tunnel::net::test_support
