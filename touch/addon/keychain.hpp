// Lock state of the user's login keyring, read from the Secret Service over D-Bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloro::keychain {

inline constexpr int32_t kUnlocked = 1;
inline constexpr int32_t kLocked = 0;
inline constexpr int32_t kUnknown = -1;

// The first collection whose object path names the login collection, if any.
std::optional<std::string> findLoginCollection(const std::vector<std::string>& collectionPaths);

// Bus address of the user's session bus from the environment; none when there is no session bus.
// Never falls back to launching a bus.
std::optional<std::string> sessionBusAddress();

// Asks the Secret Service on the bus at `busAddress`: the login collection, else the collection
// behind the "default" alias. Any failure (no bus, no service, no collection) gives kUnknown.
// The whole query, connecting included, gives up after 1.5 s: a bus or service that never
// answers, or never accepts, gives kUnknown too, and so does every call while a query left
// behind on such a bus is still out. Safe to call from any thread; does not start a service
// that is not running.
int32_t queryLockState(std::string_view busAddress);

}  // namespace velloro::keychain
