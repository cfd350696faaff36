// Turns the JavaScript arguments of "install", "log" and "selftestPostTouch" into the C
// interface's inputs. The reads go through `Arguments`, the few Node-API reads the functions
// make, so the same conversion runs over Node-API in the add-on and over a model of
// JavaScript values where there is no engine (the fuzz target).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velloro::arguments {

inline constexpr std::size_t kAppNameBuffer = 96;  // 95 bytes of UTF-8 and a zero
inline constexpr std::size_t kLogTextBuffer = 192;
inline constexpr std::size_t kHandleBytes = 8;

// The arguments of one call. Every read fails for an index at or past `count()` and for a
// value of another kind; a failed read leaves its outputs as they were.
class Arguments {
 public:
  virtual ~Arguments() = default;
  virtual std::size_t count() const = 0;
  // napi_get_value_string_utf8: at most size - 1 bytes of whole characters and a zero.
  virtual bool utf8(std::size_t i, char* buffer, std::size_t size, std::size_t* length) const = 0;
  virtual bool isFunction(std::size_t i) const = 0;
  // napi_get_buffer_info.
  virtual bool buffer(std::size_t i, const void** data, std::size_t* size) const = 0;
  virtual bool number(std::size_t i, double* value) const = 0;
  virtual bool int32(std::size_t i, std::int32_t* value) const = 0;
};

struct InstallCall {
  std::array<char, kAppNameBuffer> appName{};  // zero-terminated
  bool withFunction = false;                   // a second argument that is a function
};

using LogText = std::array<char, kLogTextBuffer>;  // zero-terminated

struct SelftestCall {
  const void* view = nullptr;  // the address the buffer holds; not yet known to be a view
  double x = 0;
  double y = 0;
  std::int32_t kind = 0;
};

// None: "install" does nothing (no arguments, or a name that is not a string).
std::optional<InstallCall> readInstall(const Arguments& args);
// None: nothing to log (no argument, or not a string).
std::optional<LogText> readLog(const Arguments& args);
// None: fewer than four arguments, or no buffer of at least 8 bytes first. Numbers that
// cannot be read stay 0.
std::optional<SelftestCall> readSelftest(const Arguments& args);

}  // namespace velloro::arguments
