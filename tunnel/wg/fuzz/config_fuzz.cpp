// The configuration protocol's "set" text, as a device applies it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wg/uapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tunnel::wg::parseSetConfig(text);
  return 0;
}
