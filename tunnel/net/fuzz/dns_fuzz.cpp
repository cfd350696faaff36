// Answers to the stack's A-record query, as a DNS server inside the tunnel may send them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The seeds answer this query; mutations of them reach every check past the id.
  (void)tunnel::net::dns::parseAnswer(std::span(data, size), 0x1234, "www.example.com");
  return 0;
}
