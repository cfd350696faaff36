// Request lines from the host: strict decoding, then the checks of an "up" and the device
// configuration built from what passed them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = tunnel::control::decodeRequest(line);
  if (!request)
    return 0;
  const auto settings = tunnel::control::validateUp(*request);
  if (settings)
    (void)tunnel::control::deviceConfig(*settings, request->endpoint);
  return 0;
}
