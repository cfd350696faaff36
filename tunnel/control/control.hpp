#pragma once
// The helper's front: JSON-lines requests and replies, the table of tunnels by name, and the
// tunnel record with its four operations (up, waitHandshake, status, close).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tunnel::control {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::size_t kMaxLine = 1 << 20;
inline constexpr std::chrono::milliseconds kDefaultWait{8000};
inline constexpr std::chrono::milliseconds kMaxWait{30LL * 24 * 3600 * 1000};
inline constexpr int kDefaultMtu = 1420;

struct Request {
  std::int64_t id = 0;
  std::string op;
  std::string name;
  std::string privateKey;
  std::string address;
  std::string dns;
  std::string peerPublicKey;
  std::string endpoint;
  std::int64_t mtu = 0;
  std::int64_t waitMs = 0;
};

// Strict decoding: nothing for a line that is not a JSON object or null, or whose known keys
// have the wrong type (a fractional or out-of-range integer included).
std::optional<Request> decodeRequest(std::string_view line);

// The 64 lowercase hex digits of a base64 WireGuard key.
Expected<std::string> b64ToHex(std::string_view key);

// An "up" request checked in order; the first failing check gives the error.
struct UpSettings {
  std::string privateKeyHex;
  std::string peerPublicKeyHex;
  asio::ip::address address;
  std::vector<asio::ip::address> dns;
  int mtu = kDefaultMtu;
};
Expected<UpSettings> validateUp(const Request& request);

// The device configuration for one tunnel, in the configuration protocol's "set" form.
std::string deviceConfig(const UpSettings& settings, std::string_view endpoint);

struct DumpCounters {
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  std::int64_t lastHandshakeSec = 0;
};
DumpCounters parseDump(std::string_view dump);

struct TunnelStatus {
  std::uint16_t port = 0;
  std::string endpoint;
  std::int64_t lastHandshakeSec = 0;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  std::int64_t conns = 0;
};

// A running tunnel (tunnel.hpp). Shared by the request that built it, the table, its accept
// loop and its connections.
class Tunnel;

Expected<std::shared_ptr<Tunnel>> up(asio::any_io_executor executor, const Request& request);
asio::awaitable<bool> waitHandshake(std::shared_ptr<Tunnel> tunnel,
                                    std::chrono::milliseconds duration);
TunnelStatus status(Tunnel& tunnel);
void close(Tunnel& tunnel);

// Carries out requests line by line; replies go to writeLine one whole line at a time.
class Server {
 public:
  using LineWriter = std::function<void(const std::string& line)>;
  Server(asio::any_io_executor executor, LineWriter writeLine);
  ~Server();
  // Decodes one line and starts its request as a task of its own.
  void onLine(std::string_view line);
  // End of input: closes every tunnel.
  void closeAll();

  struct State;  // shared with the request tasks; defined with them

 private:
  std::shared_ptr<State> state_;
};

// Drops this process's mappings of the segments of its program and libraries that nothing
// writes (code, constant tables). Starting the helper and bringing a tunnel up run code and read
// tables once, and the kernel maps file pages 64 KiB around each one touched, so an idle tunnel
// would keep about 2 MiB of them. The pages stay in the page cache; what runs again faults back.
void releaseStartupPages();

// The whole program: the command line, standard input and output. Returns the exit status.
int runHelper(int argc, char** argv);

}  // namespace tunnel::control
