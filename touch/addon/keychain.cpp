#include "keychain.hpp"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "host.hpp"

namespace velloro::keychain {
namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr std::string_view kLoginSuffix = "/collection/login";
// The host calls this on its main thread; a bus or service that accepts and never answers
// must not freeze it for long. The limit covers the whole query, connecting included.
constexpr std::chrono::milliseconds kQueryLimit{1500};

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : end_(std::chrono::steady_clock::now() + limit) {}
  // Milliseconds left, 0 once it has passed.
  int remainingMs() const {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
struct PendingUnref {
  void operator()(DBusPendingCall* p) const { dbus_pending_call_unref(p); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;
using Pending = std::unique_ptr<DBusPendingCall, PendingUnref>;

class Error {
 public:
  Error() { dbus_error_init(&error_); }
  ~Error() { dbus_error_free(&error_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  DBusError* get() { return &error_; }

 private:
  DBusError error_;
};

// Sends `call` and drives the connection (authentication first, on a new one) until the reply
// is there or the deadline has passed. libdbus's own blocking calls wait without limit while a
// connection authenticates, so the waiting happens here.
Message send(DBusConnection* connection, DBusMessage* call, const Deadline& deadline) {
  DBusPendingCall* raw = nullptr;
  if (!dbus_connection_send_with_reply(connection, call, &raw, deadline.remainingMs()) ||
      raw == nullptr) {
    return nullptr;
  }
  Pending pending(raw);
  while (!dbus_pending_call_get_completed(pending.get())) {
    const int left = deadline.remainingMs();
    if (left == 0 || !dbus_connection_read_write_dispatch(connection, left)) {
      dbus_pending_call_cancel(pending.get());
      return nullptr;
    }
  }
  Message reply(dbus_pending_call_steal_reply(pending.get()));
  if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    return nullptr;
  }
  return reply;
}

// A private connection of our own: the host process may use the session bus elsewhere, and a
// private connection can be used from whichever thread asks. A bus takes calls only after
// the Hello that registers the connection.
Connection connect(std::string_view address, const Deadline& deadline) {
  static std::once_flag threadsInit;
  std::call_once(threadsInit, [] { dbus_threads_init_default(); });
  Error error;
  DBusConnection* raw = dbus_connection_open_private(std::string(address).c_str(), error.get());
  if (raw == nullptr) {
    return nullptr;
  }
  Connection connection(raw);
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                             "Hello"));
  const char* name = nullptr;
  if (!hello) {
    return nullptr;
  }
  Message reply = send(raw, hello.get(), deadline);
  if (!reply ||
      !dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_STRING, &name,
                             DBUS_TYPE_INVALID) ||
      !dbus_bus_set_unique_name(raw, name)) {
    return nullptr;
  }
  return connection;
}

Message newCall(const char* path, const char* interface, const char* method) {
  Message call(dbus_message_new_method_call(kService, path, interface, method));
  if (call) {
    // Asking for the state must not launch a keyring daemon that the user does not run.
    dbus_message_set_auto_start(call.get(), FALSE);
  }
  return call;
}

// Calls Properties.Get and leaves `variant` iterating inside the returned variant.
Message getProperty(DBusConnection* connection, const Deadline& deadline, const char* path,
                    const char* interface, const char* property, DBusMessageIter* variant) {
  Message call = newCall(path, kProperties, "Get");
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                                         &property, DBUS_TYPE_INVALID)) {
    return nullptr;
  }
  Message reply = send(connection, call.get(), deadline);
  DBusMessageIter top;
  if (!reply || !dbus_message_iter_init(reply.get(), &top) ||
      dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT) {
    return nullptr;
  }
  dbus_message_iter_recurse(&top, variant);
  return reply;
}

std::vector<std::string> collections(DBusConnection* connection, const Deadline& deadline) {
  std::vector<std::string> paths;
  DBusMessageIter variant;
  Message reply =
      getProperty(connection, deadline, kServicePath, kServiceInterface, "Collections", &variant);
  if (!reply || dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) {
    return paths;
  }
  DBusMessageIter item;
  dbus_message_iter_recurse(&variant, &item);
  while (dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_OBJECT_PATH) {
    const char* path = nullptr;
    dbus_message_iter_get_basic(&item, &path);
    paths.emplace_back(path);
    dbus_message_iter_next(&item);
  }
  return paths;
}

std::optional<std::string> defaultCollection(DBusConnection* connection, const Deadline& deadline) {
  Message call = newCall(kServicePath, kServiceInterface, "ReadAlias");
  const char* alias = "default";
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &alias, DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  Message reply = send(connection, call.get(), deadline);
  const char* path = nullptr;
  Error error;
  if (!reply || !dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_OBJECT_PATH, &path,
                                       DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  // The service answers "/" for an alias that names no collection.
  if (std::string_view(path) == "/") {
    return std::nullopt;
  }
  return std::string(path);
}

std::optional<bool> isLocked(DBusConnection* connection, const Deadline& deadline,
                             const std::string& collection) {
  DBusMessageIter variant;
  Message reply = getProperty(connection, deadline, collection.c_str(), kCollectionInterface,
                              "Locked", &variant);
  if (!reply || dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) {
    return std::nullopt;
  }
  dbus_bool_t locked = FALSE;
  dbus_message_iter_get_basic(&variant, &locked);
  return locked != FALSE;
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

std::optional<std::string> findLoginCollection(const std::vector<std::string>& collectionPaths) {
  for (const std::string& path : collectionPaths) {
    if (path.ends_with(kLoginSuffix)) {
      return path;
    }
  }
  return std::nullopt;
}

std::optional<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    if (isSocket(socket)) {
      return "unix:path=" + socket;
    }
  }
  return std::nullopt;
}

namespace {

int32_t askService(const std::string& busAddress, const Deadline& deadline) {
  Connection connection = connect(busAddress, deadline);
  if (!connection) {
    return kUnknown;
  }
  std::optional<std::string> collection =
      findLoginCollection(collections(connection.get(), deadline));
  if (!collection) {
    collection = defaultCollection(connection.get(), deadline);
  }
  if (!collection) {
    return kUnknown;
  }
  std::optional<bool> locked = isLocked(connection.get(), deadline, *collection);
  if (!locked) {
    return kUnknown;
  }
  return *locked ? kLocked : kUnlocked;
}

struct Query {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<int32_t> state;
};

// Set while a query runs; one left behind on a stuck bus keeps later callers from piling up
// threads behind it.
std::atomic<bool> queryRunning{false};

}  // namespace

// libdbus connects with a blocking connect(2), which a bus whose accept queue is full holds
// without limit. The query therefore runs on a thread of its own, and the caller waits for it
// only until the deadline; a query left behind ends on its own, with the module kept loaded.
int32_t queryLockState(std::string_view busAddress) {
  if (queryRunning.exchange(true)) {
    return kUnknown;
  }
  const Deadline deadline(kQueryLimit);
  auto query = std::make_shared<Query>();
  try {
    std::thread([query, address = std::string(busAddress), deadline] {
      const int32_t state = askService(address, deadline);
      {
        std::lock_guard lock(query->mutex);
        query->state = state;
        queryRunning = false;
      }
      query->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    queryRunning = false;
    return kUnknown;
  }
  std::unique_lock lock(query->mutex);
  if (!query->done.wait_for(lock, std::chrono::milliseconds(deadline.remainingMs()),
                            [&] { return query->state.has_value(); })) {
    host::keepLoaded();
    return kUnknown;
  }
  return *query->state;
}

}  // namespace velloro::keychain
