// The pure wire rules of the SOCKS5 endpoint: reply bytes and destination texts.

#include <asio/error.hpp>
#include <cstdio>

#include "socks/socks.hpp"

namespace tunnel::socks {

std::array<std::uint8_t, 10> replyBytes(Reply rep) {
  return {kVersion, static_cast<std::uint8_t>(rep), 0, kAtypIpv4, 0, 0, 0, 0, 0, 0};
}

std::string ipv4Text(std::span<const std::uint8_t, 4> bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

namespace {

bool isIpv4Mapped(std::span<const std::uint8_t, 16> bytes) {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

// The longest run of at least two zero groups, the first of equal runs (RFC 5952, 4.2).
std::pair<int, int> longestZeroRun(const std::array<unsigned, 8>& groups) {
  int bestStart = -1;
  int bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  if (bestLength < 2) {
    return {-1, 0};
  }
  return {bestStart, bestLength};
}

}  // namespace

std::string ipv6Text(std::span<const std::uint8_t, 16> bytes) {
  if (isIpv4Mapped(bytes)) {
    return ipv4Text(bytes.subspan<12, 4>());
  }
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) {
    groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  }
  const auto [runStart, runLength] = longestZeroRun(groups);
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      text += "::";
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') {
      text += ':';
    }
    char group[5];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

std::string destinationText(std::string_view host, std::uint16_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text.append(":").append(std::to_string(port));
}

Reply replyForDialError(std::error_code error) {
  if (error == asio::error::access_denied)
    return Reply::NotAllowed;
  if (error == asio::error::no_buffer_space)
    return Reply::GeneralFailure;
  return error == asio::error::timed_out ? Reply::HostUnreachable : Reply::ConnectionRefused;
}

}  // namespace tunnel::socks
