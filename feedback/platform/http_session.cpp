#include <curl/curl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with its byte counters
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutex>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platform.hpp"

namespace FeedbackPlatform {
namespace {

// Connecting (TCP, proxy tunnel, TLS) may take this long at most; curl gives the first of
// several addresses half of it before it moves on to the next.
constexpr int connectTimeoutCapMs = 8000;
// How often each transfer's sockets are looked at to judge progress on the wire.
constexpr int sampleIntervalMs = 250;
// A request body acknowledged by the peer at this rate or faster is still flowing: the
// deadline waits for it. Judged over the last flowWindowSamples samples.
constexpr qint64 flowFloorBytesPerSecond = 1024;
constexpr int flowWindowSamples = 8;
constexpr qint64 maxHeaderBytes = 64 * 1024;
// Key exchanges offered, cheapest first; every one stays, for servers held to one of them. A
// system default that leads with P-384 would make each fresh connection pay for it at both ends.
constexpr const char* keyExchangeGroups = "X25519:P-256:P-384:P-521";

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// Headers whose framing curl writes itself, and Expect, whose 417 answer would make curl send
// the request a second time.
bool isFramingHeader(const QByteArray& name) {
  for (const char* framing :
       {"host", "content-length", "transfer-encoding", "connection", "expect"}) {
    if (name.compare(framing, Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

// Why a request cannot go out as given, or nothing. A line break inside a header value would
// let a value smuggle in further headers; the refused value is never repeated.
std::optional<QString> refusal(const HttpRequest& request) {
  const QString scheme = request.url.scheme();
  if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      request.url.host().isEmpty() || !request.url.isValid() || !isToken(request.method)) {
    return QStringLiteral("the request cannot be sent to this address");
  }
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || value.contains('\r') || value.contains('\n') || value.contains('\0')) {
      return QStringLiteral("a request header holds a line break or is malformed");
    }
  }
  return std::nullopt;
}

QString megabytes(qint64 bytes) {
  return QString::number(double(bytes) / (1024 * 1024), 'g', 3) + QStringLiteral(" MB");
}

QString seconds(int ms) {
  return QString::number(ms / 1000.0) + QStringLiteral(" s");
}

// The trusted roots, set up once per session rather than by curl for every connection: the
// system's (curl's own default folder, whose hashed names are looked up as needed, else its
// bundle), plus in development builds the CA of a local test service.
X509_STORE* trustedRoots() {
  X509_STORE* store = X509_STORE_new();
  CURL* probe = curl_easy_init();
  const char* bundle = nullptr;
  const char* folder = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
  curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
  if (folder != nullptr && QFileInfo(QFile::decodeName(folder)).isDir()) {
    X509_STORE_load_path(store, folder);
  } else if (bundle != nullptr) {
    X509_STORE_load_file(store, bundle);
  }
  curl_easy_cleanup(probe);
#if LOOMSTEAD_DEVELOPMENT_BUILD
  const QString extra = qEnvironmentVariable("LOOMSTEAD_CA_FILE");
  if (!extra.isEmpty()) {
    X509_STORE_load_file(store, QFile::encodeName(extra).constData());
  }
#endif
  ERR_clear_error();
  return store;
}

class NetworkSession;

// One request on its own connection, and what is known about its progress.
struct Transfer {
  NetworkSession* session = nullptr;
  HttpRequest request;
  std::function<void(HttpResponse)> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  QByteArray host;  // as the certificate must name it: a DNS name or an address
  QByteArray answer;
  qint64 headerBytes = 0;
  std::optional<QString> failure;  // why this side gave up, when it did
  std::array<char, CURL_ERROR_SIZE> error{};
  // Progress: time without anything moving, time charged to the deadline, and the body bytes
  // the peer acknowledged in each of the last samples.
  QElapsedTimer sinceSample;
  qint64 idleMs = 0;
  qint64 chargedMs = 0;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  std::array<qint64, flowWindowSamples> acked{};
  int sample = 0;

  ~Transfer() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
};

// A socket curl opened for a transfer, with the TCP counters last seen on it.
struct Socket {
  Transfer* transfer = nullptr;
  ino_t inode = 0;  // tells it from a later file or socket that takes the same number
  quint64 acked = 0;
  quint64 received = 0;
  bool announced = false;               // curl asked for it to be watched
  QSocketNotifier* fallback = nullptr;  // our own watch while curl has not
};

ino_t socketInode(curl_socket_t fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino : 0;
}

void retire(QSocketNotifier* notifier) {
  if (notifier != nullptr) {
    notifier->setEnabled(false);
    notifier->deleteLater();
  }
}

// What the kernel says about a TCP socket: bytes acknowledged by the peer, bytes received,
// bytes written but not yet acknowledged.
struct WireCounters {
  quint64 acked = 0;
  quint64 received = 0;
  int unacknowledged = 0;
};

std::optional<WireCounters> wireCounters(curl_socket_t fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::nullopt;
  }
  WireCounters counters{info.tcpi_bytes_acked, info.tcpi_bytes_received, 0};
  if (ioctl(fd, SIOCOUTQ, &counters.unacknowledged) != 0) {
    counters.unacknowledged = 0;
  }
  return counters;
}

// The shared HTTP client: curl's multi interface driven by this object's event loop. Every
// request gets a fresh connection that is closed after it, so curl never sends a request again
// on a reused connection (TLS sessions are resumed, but only ever without early data); redirects
// are answers, never followed; certificates are always checked, against the host names in their
// subject alternative names only.
class NetworkSession final : public QObject, public HttpSession {
 public:
  NetworkSession()
      : multi_(curl_multi_init()),
        share_(curl_share_init()),
        roots_(trustedRoots()),
        curlTimer_(new QTimer(this)),
        sampler_(new QTimer(this)) {
    curlTimer_->setSingleShot(true);
    connect(curlTimer_, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    sampler_->setInterval(sampleIntervalMs);
    connect(sampler_, &QTimer::timeout, this, &NetworkSession::sampleProgress);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &NetworkSession::watchSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &NetworkSession::scheduleTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // TLS sessions are resumed across the fresh connections (no early data: a request only
    // goes out once the handshake is done). Every use is on this object's thread, so the
    // share needs no locks.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~NetworkSession() override {
    // Requests still running end without an answer; their callers are gone with the session.
    for (auto& transfer : transfers_) {
      curl_multi_remove_handle(multi_, transfer->easy);
    }
    transfers_.clear();
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
    X509_STORE_free(roots_);
  }

  void send(const HttpRequest& request, std::function<void(HttpResponse)> done) override {
    // Always queued: the answer is handled on this object's thread and `done` never runs inside
    // send().
    QMetaObject::invokeMethod(
        this,
        [this, request, done = std::move(done)]() mutable { start(request, std::move(done)); },
        Qt::QueuedConnection);
  }

 private:
  void start(const HttpRequest& request, std::function<void(HttpResponse)> done) {
    if (std::optional<QString> why = refusal(request)) {
      done(HttpResponse{*why, 0, {}});
      return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->session = this;
    transfer->request = request;
    transfer->done = std::move(done);
    transfer->easy = curl_easy_init();
    transfer->host = request.url.host(QUrl::FullyEncoded).toLatin1();
    configure(*transfer);
    transfer->sinceSample.start();
    Transfer* started = transfer.get();
    transfers_.push_back(std::move(transfer));
    if (!sampler_->isActive()) {
      sampler_->start();
    }
    if (curl_multi_add_handle(multi_, started->easy) != CURLM_OK) {
      started->failure = QStringLiteral("the request could not be started");
      finish(started, CURLE_FAILED_INIT);
    }
  }

  void configure(Transfer& transfer) {
    CURL* easy = transfer.easy;
    const HttpRequest& request = transfer.request;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error.data());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL,
                     request.url.toString(QUrl::FullyEncoded).toUtf8().constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, keyExchangeGroups);
    // The roots come from the session's store (prepareTls); curl loads no files of its own.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &NetworkSession::prepareTls);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::clamp(request.timeoutMs, 1, connectTimeoutCapMs)));
    // The caller's headers (keys among them) go to the service only, never to a proxy.
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, long(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.maxAnswerBytes));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &NetworkSession::takeAnswer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &NetworkSession::takeHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &NetworkSession::openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &NetworkSession::closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);

    bool acceptGiven = false;
    for (const auto& [name, value] : request.headers) {
      if (isFramingHeader(name)) {
        continue;
      }
      acceptGiven = acceptGiven || name.compare("accept", Qt::CaseInsensitive) == 0;
      // "Name;" is how curl is told to send a header with an empty value.
      const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
      transfer.headers = curl_slist_append(transfer.headers, line.constData());
    }
    for (const char* line : {"Expect:", "Connection: close"}) {
      transfer.headers = curl_slist_append(transfer.headers, line);
    }
    if (!acceptGiven) {
      transfer.headers = curl_slist_append(transfer.headers, "Accept:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);

    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.isEmpty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request.body.constData());
      if (request.method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer.request.method.constData());
      }
    }
  }

  // ---- curl's callbacks ----

  static CURLcode prepareTls(CURL*, void* context, void* data) {
    auto* transfer = static_cast<Transfer*>(data);
    auto* tls = static_cast<SSL_CTX*>(context);
    // The host must be named by a subject alternative name; the common name never counts.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const QByteArray& host = transfer->host;
    const bool named = QHostAddress(QString::fromLatin1(host)).isNull()
                           ? X509_VERIFY_PARAM_set1_host(param, host.constData(), host.size())
                           : X509_VERIFY_PARAM_set1_ip_asc(param, host.constData());
    if (!named) {
      return CURLE_SSL_CERTPROBLEM;
    }
    SSL_CTX_set1_cert_store(tls, transfer->session->roots_);
    return CURLE_OK;
  }

  static size_t takeAnswer(char* bytes, size_t size, size_t count, void* data) {
    auto* transfer = static_cast<Transfer*>(data);
    const qint64 length = qint64(size * count);
    if (transfer->answer.size() + length > transfer->request.maxAnswerBytes) {
      transfer->failure = QStringLiteral("the answer is larger than ") +
                          megabytes(transfer->request.maxAnswerBytes);
      return 0;
    }
    transfer->answer.append(bytes, length);
    return size_t(length);
  }

  static size_t takeHeader(char*, size_t size, size_t count, void* data) {
    auto* transfer = static_cast<Transfer*>(data);
    transfer->headerBytes += qint64(size * count);
    if (transfer->headerBytes > maxHeaderBytes) {
      transfer->failure = QStringLiteral("the answer's headers are larger than 64 KB");
      return 0;
    }
    return size * count;
  }

  static curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(data);
    const curl_socket_t fd =
        socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
      Socket& socket = transfer->session->sockets_[fd];
      retire(socket.fallback);
      socket = Socket{transfer, socketInode(fd)};
    }
    return fd;
  }

  static int closeSocket(void* data, curl_socket_t fd) {
    auto& sockets = static_cast<NetworkSession*>(data)->sockets_;
    if (auto found = sockets.find(fd); found != sockets.end()) {
      retire(found->second.fallback);
      sockets.erase(found);
    }
    return close(fd);
  }

  static int watchSocket(CURL*, curl_socket_t fd, int what, void* data, void*) {
    static_cast<NetworkSession*>(data)->watch(fd, what);
    return 0;
  }

  static int scheduleTimer(CURLM*, long timeoutMs, void* data) {
    QTimer* timer = static_cast<NetworkSession*>(data)->curlTimer_;
    if (timeoutMs < 0) {
      timer->stop();
    } else {
      timer->start(int(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
    }
    return 0;
  }

  // ---- the event loop's side ----

  struct Watch {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
  };

  QSocketNotifier* notifier(curl_socket_t fd, QSocketNotifier::Type type, int action) {
    auto* notifier = new QSocketNotifier(fd, type, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, fd, action] { act(fd, action); });
    return notifier;
  }

  void watch(curl_socket_t fd, int what) {
    if (auto found = sockets_.find(fd); found != sockets_.end()) {
      found->second.announced = true;
      retire(found->second.fallback);
      found->second.fallback = nullptr;
    }
    Watch& watch = watches_[fd];
    if (what == CURL_POLL_REMOVE) {
      // Called from inside curl, perhaps from one of these notifiers' own signals.
      retire(watch.read);
      retire(watch.write);
      watches_.erase(fd);
      return;
    }
    if (watch.read == nullptr) {
      watch.read = notifier(fd, QSocketNotifier::Read, CURL_CSELECT_IN);
      watch.write = notifier(fd, QSocketNotifier::Write, CURL_CSELECT_OUT);
    }
    watch.read->setEnabled((what & CURL_POLL_IN) != 0);
    watch.write->setEnabled((what & CURL_POLL_OUT) != 0);
  }

  void act(curl_socket_t fd, int action) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, action, &running);
    finishDone();
  }

  void driveAll() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    finishDone();
  }

  void finishDone() {
    std::vector<std::pair<Transfer*, CURLcode>> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) {
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        finished.emplace_back(transfer, message->data.result);
      }
    }
    for (const auto& [transfer, result] : finished) {
      finish(transfer, result);
    }
  }

  // Judges each transfer's progress by what its sockets moved on the wire since the last look.
  void sampleProgress() {
    // curl sets no timer for giving up on one address of several, and never asks for the
    // socket of the next address to be watched: while a transfer connects, or runs on such a
    // socket, curl is driven from here and from a watch of our own on that socket.
    // curl closes a losing attempt's socket without telling: entries whose number now names
    // something else, or whose transfer ended, go.
    for (auto entry = sockets_.begin(); entry != sockets_.end();) {
      if (entry->second.transfer == nullptr || socketInode(entry->first) != entry->second.inode) {
        retire(entry->second.fallback);
        entry = sockets_.erase(entry);
      } else {
        ++entry;
      }
    }
    bool unwatched = false;
    for (auto& [fd, socket] : sockets_) {
      if (socket.transfer == nullptr || socket.announced) {
        continue;
      }
      unwatched = true;
      if (socket.fallback == nullptr) {
        socket.fallback = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(socket.fallback, &QSocketNotifier::activated, this, &NetworkSession::driveAll);
      }
    }
    if (unwatched || std::any_of(transfers_.begin(), transfers_.end(),
                                 [](const auto& transfer) { return !connected(*transfer); })) {
      driveAll();
    }
    std::vector<Transfer*> late;
    for (auto& transfer : transfers_) {
      if (judge(*transfer)) {
        late.push_back(transfer.get());
      }
    }
    for (Transfer* transfer : late) {
      finish(transfer, CURLE_OPERATION_TIMEDOUT);
    }
  }

  // True when the transfer has waited too long.
  bool judge(Transfer& transfer) {
    const qint64 elapsed = transfer.sinceSample.restart();
    quint64 moved = 0;
    qint64 acked = 0;
    bool unacknowledged = false;
    for (auto& [fd, socket] : sockets_) {
      if (socket.transfer != &transfer) {
        continue;  // another transfer's, or one curl has yet to close
      }
      if (std::optional<WireCounters> now = wireCounters(fd)) {
        acked += qint64(now->acked - std::min(socket.acked, now->acked));
        moved += now->received - std::min(socket.received, now->received);
        unacknowledged = unacknowledged || now->unacknowledged > 0;
        socket.acked = now->acked;
        socket.received = now->received;
      }
    }
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    moved += quint64(acked) + quint64(uploaded - transfer.uploaded) +
             quint64(downloaded - transfer.downloaded);
    transfer.uploaded = uploaded;
    transfer.downloaded = downloaded;
    transfer.acked[transfer.sample++ % flowWindowSamples] = acked;

    transfer.idleMs = moved > 0 ? 0 : transfer.idleMs + elapsed;
    const bool bodyOnItsWay = !transfer.request.body.isEmpty() &&
                              (uploaded < transfer.request.body.size() || unacknowledged);
    qint64 recentlyAcked = 0;
    for (qint64 bytes : transfer.acked) {
      recentlyAcked += bytes;
    }
    const bool flowing =
        bodyOnItsWay &&
        recentlyAcked * 1000 >= flowFloorBytesPerSecond * flowWindowSamples * sampleIntervalMs;
    if (!flowing) {
      transfer.chargedMs += elapsed;
    }
    const HttpRequest& request = transfer.request;
    if (transfer.idleMs >= request.timeoutMs) {
      transfer.failure =
          connected(transfer)
              ? QStringLiteral("the service stopped answering for ") + seconds(request.timeoutMs)
              : QStringLiteral("could not connect to the service within ") +
                    seconds(request.timeoutMs);
      return true;
    }
    if (transfer.chargedMs >= request.deadlineMs) {
      transfer.failure =
          connected(transfer)
              ? QStringLiteral("the answer took longer than ") + seconds(request.deadlineMs)
              : QStringLiteral("could not connect to the service within ") +
                    seconds(request.deadlineMs);
      return true;
    }
    return false;
  }

  // Whether a connection to the service itself was made (for https: its TLS handshake done).
  static bool connected(const Transfer& transfer) {
    curl_off_t at = 0;
    const bool secure = transfer.request.url.scheme() == QLatin1String("https");
    curl_easy_getinfo(transfer.easy, secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                      &at);
    return at > 0;
  }

  static QString describe(const Transfer& transfer, CURLcode result) {
    if (transfer.failure) {
      return *transfer.failure;
    }
    const QString detail = QString::fromUtf8(transfer.error.data()).trimmed();
    const QString because = detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + ')';
    long proxyStatus = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (proxyStatus >= 300) {
      return QStringLiteral("could not connect to the service: the proxy answered HTTP %1")
          .arg(proxyStatus);
    }
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("the service's host name was not found") + because;
      case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("the proxy's host name was not found") + because;
      case CURLE_COULDNT_CONNECT:
        return QStringLiteral("could not connect to the service") + because;
      case CURLE_PEER_FAILED_VERIFICATION:
        return QStringLiteral("the service's certificate is not trusted") + because;
      case CURLE_SSL_CONNECT_ERROR:
        return QStringLiteral("could not connect to the service: the TLS handshake failed") +
               because;
      case CURLE_GOT_NOTHING:
        return QStringLiteral("the connection closed without an answer");
      case CURLE_PARTIAL_FILE:
        return QStringLiteral("the connection closed before the answer was complete");
      case CURLE_FILESIZE_EXCEEDED:
        return QStringLiteral("the answer is larger than ") +
               megabytes(transfer.request.maxAnswerBytes);
      case CURLE_BAD_CONTENT_ENCODING:
        return QStringLiteral("the answer uses a coding that cannot be read") + because;
      case CURLE_WEIRD_SERVER_REPLY:
        return QStringLiteral("the answer is not HTTP") + because;
      case CURLE_OPERATION_TIMEDOUT:
        return connected(transfer) ? QStringLiteral("the service stopped answering") + because
                                   : QStringLiteral("could not connect to the service") + because;
      default:
        return QStringLiteral("the request failed") + because;
    }
  }

  void finish(Transfer* transfer, CURLcode result) {
    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK && !transfer->failure && status >= 200) {
      response.status = int(status);
      response.body = std::move(transfer->answer);
    } else {
      response.transportError =
          describe(*transfer, result == CURLE_OK ? CURLE_GOT_NOTHING : result);
    }
    curl_multi_remove_handle(multi_, transfer->easy);
    for (auto& [fd, socket] : sockets_) {
      if (socket.transfer == transfer) {
        socket.transfer = nullptr;
        retire(socket.fallback);
        socket.fallback = nullptr;
      }
    }
    std::function<void(HttpResponse)> done = std::move(transfer->done);
    transfers_.remove_if([transfer](const auto& owned) { return owned.get() == transfer; });
    if (transfers_.empty()) {
      sampler_->stop();
    }
    done(std::move(response));
  }

  CURLM* multi_;
  CURLSH* share_;
  X509_STORE* roots_;
  QTimer* curlTimer_;
  QTimer* sampler_;
  std::list<std::unique_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, Watch> watches_;
  std::unordered_map<curl_socket_t, Socket> sockets_;
};

struct SharedSession {
  QMutex mutex;
  std::shared_ptr<HttpSession> session;
};

// Never destroyed: the shared session outlives every caller, including static destructors.
SharedSession& shared() {
  static auto* instance = new SharedSession;
  return *instance;
}

}  // namespace

std::shared_ptr<HttpSession> makeNetworkSession() {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto* session = new NetworkSession;
  if (QCoreApplication::instance() != nullptr) {
    session->moveToThread(QCoreApplication::instance()->thread());
  }
  return std::shared_ptr<HttpSession>(session, [](HttpSession* s) {
    auto* object = static_cast<NetworkSession*>(s);
    if (QCoreApplication::instance() != nullptr) {
      object->deleteLater();
    } else {
      delete object;
    }
  });
}

std::shared_ptr<HttpSession> sharedSession() {
  QMutexLocker lock(&shared().mutex);
  if (!shared().session) {
    shared().session = makeNetworkSession();
  }
  return shared().session;
}

void setSharedSession(std::shared_ptr<HttpSession> session) {
  QMutexLocker lock(&shared().mutex);
  shared().session = std::move(session);
}

}  // namespace FeedbackPlatform
