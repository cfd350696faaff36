#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "control/tunnel.hpp"

namespace tunnel::control {

namespace {

using Json = nlohmann::ordered_json;

Json statusJson(const TunnelStatus& s) {
  return Json{
      {"port", s.port},       {"endpoint", s.endpoint}, {"lastHandshakeSec", s.lastHandshakeSec},
      {"rxBytes", s.rxBytes}, {"txBytes", s.txBytes},   {"conns", s.conns}};
}

Json failure(std::int64_t id, const std::string& error) {
  return Json{{"id", id}, {"ok", false}, {"error", error}};
}

}  // namespace

struct Server::State {
  asio::any_io_executor executor;
  LineWriter writeLine;
  std::mutex replyLock;
  std::mutex tableLock;  // guards tunnels, building and stopping; never held while replying
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  // Built but still waiting for their handshake: not in the table, yet closed at the end.
  std::set<std::shared_ptr<Tunnel>> building;
  bool stopping = false;

  void reply(const Json& j) {
    // Text from requests may hold any bytes; replace what is not UTF-8 instead of failing.
    std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(replyLock);
    writeLine(line);
  }

  std::shared_ptr<Tunnel> take(const std::string& name) {
    std::lock_guard lock(tableLock);
    auto it = tunnels.find(name);
    if (it == tunnels.end())
      return nullptr;
    auto t = std::move(it->second);
    tunnels.erase(it);
    return t;
  }
};

namespace {

asio::awaitable<void> handleUp(std::shared_ptr<Server::State> st, Request r) {
  {
    std::lock_guard lock(st->tableLock);
    if (auto it = st->tunnels.find(r.name); it != st->tunnels.end()) {
      close(*it->second);
      st->tunnels.erase(it);
    }
  }
  auto built = up(st->executor, r);
  sodium_memzero(r.privateKey.data(), r.privateKey.size());
  if (!built) {
    st->reply(failure(r.id, built.error()));
    co_return;
  }
  auto tunnel = *built;
  {
    std::lock_guard lock(st->tableLock);
    if (st->stopping) {
      close(*tunnel);
      co_return;
    }
    st->building.insert(tunnel);
  }
  // Capped so that now + wait stays inside the clock's range; 30 days is "forever" here.
  auto wait =
      r.waitMs > 0 ? std::chrono::milliseconds(std::min(r.waitMs, kMaxWait.count())) : kDefaultWait;
  const bool handshake = co_await waitHandshake(tunnel, wait);
  std::shared_ptr<Tunnel> displaced;
  {
    std::lock_guard lock(st->tableLock);
    st->building.erase(tunnel);
    if (st->stopping) {
      close(*tunnel);  // the end of input came during the wait; nobody is waiting for a reply
      co_return;
    }
  }
  if (!handshake) {
    close(*tunnel);
    st->reply(failure(r.id, "no WireGuard handshake from " + r.endpoint));
    co_return;
  }
  {
    std::lock_guard lock(st->tableLock);
    auto& slot = st->tunnels[r.name];
    displaced = std::move(slot);
    slot = tunnel;
  }
  // Two "up"s of one name raced; the one stored last wins and the other must not leak.
  if (displaced && displaced != tunnel)
    close(*displaced);
  st->reply(
      Json{{"id", r.id}, {"ok", true}, {"name", r.name}, {"status", statusJson(status(*tunnel))}});
  releaseStartupPages();  // what this start ran once need not stay resident while idle
}

void handleDown(Server::State& st, const Request& r) {
  auto tunnel = st.take(r.name);
  if (tunnel)
    close(*tunnel);
  st.reply(Json{{"id", r.id}, {"ok", true}, {"name", r.name}, {"was", tunnel != nullptr}});
}

void handleStatus(Server::State& st, const Request& r) {
  Json tunnels = Json::object();
  {
    std::lock_guard lock(st.tableLock);
    for (auto& [name, tunnel] : st.tunnels)
      tunnels[name] = statusJson(status(*tunnel));
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  st.reply(Json{{"id", r.id}, {"ok", true}, {"now", now}, {"tunnels", std::move(tunnels)}});
}

asio::awaitable<void> handle(std::shared_ptr<Server::State> st, Request r) {
  if (r.op == "hello") {
    st->reply(Json{{"id", r.id}, {"ok", true}, {"version", kVersion}, {"pid", ::getpid()}});
  } else if (r.op == "up") {
    co_await handleUp(st, std::move(r));
  } else if (r.op == "down") {
    handleDown(*st, r);
  } else if (r.op == "status") {
    handleStatus(*st, r);
  } else {
    st->reply(failure(r.id, "unknown op " + r.op));
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor, LineWriter writeLine)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->writeLine = std::move(writeLine);
}

Server::~Server() {
  closeAll();
}

void Server::onLine(std::string_view line) {
  auto request = decodeRequest(line);
  if (!request) {
    state_->reply(Json{{"ok", false}, {"error", "bad json"}});
    return;
  }
  asio::co_spawn(state_->executor, handle(state_, std::move(*request)), asio::detached);
}

void Server::closeAll() {
  std::lock_guard lock(state_->tableLock);
  state_->stopping = true;
  for (auto& [name, tunnel] : state_->tunnels)
    close(*tunnel);
  state_->tunnels.clear();
  // Closing ends their handshake waits and lookups; the "up" tasks then let go of them.
  for (const auto& tunnel : state_->building)
    close(*tunnel);
}

namespace {

constexpr std::size_t kMaxQueuedReplyBytes = 1 << 20;
// At the end, queued replies get this long to leave; the tunnels are already closed by then.
constexpr std::chrono::seconds kReplyDrainTime{2};
// After the tunnels are closed, their tasks get this long to wind down before the loop goes.
constexpr std::chrono::seconds kTaskDrainTime{3};

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // a failed reply is dropped; the host is gone or not reading
    done += static_cast<std::size_t>(n);
  }
}

// Best effort: a note on standard error must not block either (nobody may read it).
void note(const std::string& text) {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT))
    writeAll(STDERR_FILENO, text);
}

// Replies leave from a thread of their own, so a host that stops reading its output never
// stalls the event loop (and with it every tunnel). The queue is bounded; past the bound
// replies are dropped and counted.
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : shared_(std::make_shared<Shared>()) {
    // The thread holds the shared part: if a write blocks for good, the thread is left
    // behind at exit and still finds what it uses.
    std::thread(run, shared_, fd).detach();
  }
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Gives queued replies up to kReplyDrainTime to leave, then reports what was dropped.
  ~ReplyWriter() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    shared_->wake.wait_for(lock, kReplyDrainTime, [&] { return shared_->finished; });
    const std::uint64_t dropped = shared_->dropped + shared_->queue.size();
    lock.unlock();
    if (dropped > 0)
      note("tunnel: " + std::to_string(dropped) +
           " replies dropped: the host did not read standard output\n");
  }

  void push(std::string line) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->queuedBytes + line.size() > kMaxQueuedReplyBytes) {
      if (shared_->dropped++ == 0)
        note("tunnel: the host is not reading standard output; dropping replies\n");
      return;
    }
    shared_->queuedBytes += line.size();
    shared_->queue.push_back(std::move(line));
    shared_->wake.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    std::uint64_t dropped = 0;
    bool stopping = false;
    bool finished = false;
  };

  std::shared_ptr<Shared> shared_;

  static void run(std::shared_ptr<Shared> shared, int fd) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->queue.empty())
        break;
      std::string line = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      writeAll(fd, line);
      lock.lock();
      shared->queuedBytes -= line.size();
    }
    shared->finished = true;
    shared->wake.notify_all();
  }
};

// Reads standard input on its own thread so the event loop never blocks on it. Each line
// is posted to the loop; end of input, a read error or an overlong line posts onEnd.
void readLines(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd) {
  std::string pending;
  pending.reserve(65536);
  std::vector<char> chunk(65536);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (chunk[i] != '\n')
        continue;
      pending.append(chunk.data() + start, i - start);
      if (!pending.empty() && pending.back() == '\r')
        pending.pop_back();
      if (pending.size() > kMaxLine) {
        onEnd();
        return;
      }
      onLine(std::move(pending));
      pending.clear();
      start = i + 1;
    }
    pending.append(chunk.data() + start, static_cast<std::size_t>(n) - start);
    if (pending.size() > kMaxLine) {
      onEnd();
      return;
    }
  }
  if (!pending.empty() && pending.back() == '\r')
    pending.pop_back();
  if (!pending.empty())
    onLine(std::move(pending));
  onEnd();
}

// Every relay holds a socket, so the soft open-files limit a host happens to leave (often
// 1024) would cap the connections well below what the hard limit allows.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int runHelper(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    writeAll(STDOUT_FILENO, std::string(kVersion) + "\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFilesLimit();
  ReplyWriter replies(STDOUT_FILENO);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Server server(io.get_executor(), [&](const std::string& line) { replies.push(line + "\n"); });
  std::thread reader(
      readLines, STDIN_FILENO,
      [&](std::string line) {
        asio::post(io, [&server, line = std::move(line)] { server.onLine(line); });
      },
      [&] {
        asio::post(io, [&] {
          server.closeAll();
          io.stop();
        });
      });
  io.run();
  // Every tunnel is closed: the tasks still running (handshake waits, lookups, relays) end
  // now, and must do so while the stacks they use are alive. A SOCKS client still in its
  // greeting could hold on for its whole deadline, so the wait is bounded.
  work.reset();
  io.restart();
  io.run_for(kTaskDrainTime);
  reader.join();
  return 0;
}

}  // namespace tunnel::control
