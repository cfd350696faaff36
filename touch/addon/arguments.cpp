/*
 * Turns raw call arguments into fixed-size values, each reader checking the count and the first
 * argument's kind before it fills its result, so callers get either a value or nullopt.
 */
#include "arguments.hpp"

#include <cstring>

namespace velloro::arguments {

std::optional<InstallCall> readInstall(const Arguments& args) {
  InstallCall call;
  std::size_t length = 0;
  if (args.count() == 0 || !args.utf8(0, call.appName.data(), call.appName.size(), &length)) {
    return std::nullopt;
  }
  call.appName.back() = '\0';
  call.withFunction = args.count() >= 2 && args.isFunction(1);
  return call;
}

std::optional<LogText> readLog(const Arguments& args) {
  LogText text{};
  std::size_t length = 0;
  if (args.count() == 0 || !args.utf8(0, text.data(), text.size(), &length)) {
    return std::nullopt;
  }
  text.back() = '\0';
  return text;
}

static_assert(sizeof(const void*) == kHandleBytes, "a view handle is one 64-bit address");

std::optional<SelftestCall> readSelftest(const Arguments& args) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (args.count() < 4 || !args.buffer(0, &data, &size) || data == nullptr || size < kHandleBytes) {
    return std::nullopt;
  }
  SelftestCall call;
  // Copied bytewise because the buffer need not be aligned for a pointer; bytes past the eighth
  // are ignored.
  std::memcpy(&call.view, data, kHandleBytes);
  args.number(1, &call.x);
  args.number(2, &call.y);
  args.int32(3, &call.kind);
  return call;
}

}  // namespace velloro::arguments
