#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

#include "platform/FeedbackPlatform.hpp"
#include "platform/HttpWire.hpp"

namespace FeedbackPlatform {
namespace {

using detail::HttpAnswerReader;
using detail::requestBytes;

// Trusted roots: the system's, plus in development builds the CA of a local test service.
QSslConfiguration tlsConfiguration() {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
#if LOOMSTEAD_DEVELOPMENT_BUILD
  QString caFile = qEnvironmentVariable("LOOMSTEAD_CA_FILE");
  if (!caFile.isEmpty()) {
    QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (!extra.isEmpty()) {
      QList<QSslCertificate> roots = config.caCertificates();
      roots.append(extra);
      config.setCaCertificates(roots);
    }
  }
#endif
  return config;
}

// One request on its own connection. Nothing is ever sent twice: a connection that closes
// without an answer fails the request, and only the caller's own rules retry it. Every answer
// is bounded in size (the request's limit), idle time and total time.
class Exchange final : public QObject {
 public:
  Exchange(const HttpRequest& request, const QSslConfiguration& tls,
           std::function<void(HttpResponse)> done, QObject* parent)
      : QObject(parent),
        request_(request),
        done_(std::move(done)),
        reader_(request.maxAnswerBytes) {
    idle_.setSingleShot(true);
    deadline_.setSingleShot(true);
    connect(&idle_, &QTimer::timeout, this, [this] {
      fail(QStringLiteral("the service stopped answering for %1 s")
               .arg(request_.timeoutMs / 1000.0));
    });
    connect(&deadline_, &QTimer::timeout, this, [this] {
      fail(QStringLiteral("the answer took longer than %1 s").arg(request_.deadlineMs / 1000.0));
    });
    if (request.url.scheme() == QLatin1String("https")) {
      auto* secure = new QSslSocket(this);
      QSslConfiguration config = tls;
      config.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
      secure->setSslConfiguration(config);
      secure->setPeerVerifyName(request.url.host());
      connect(secure, &QSslSocket::encrypted, this, &Exchange::writeRequest);
      connect(secure, &QSslSocket::encryptedBytesWritten, this, &Exchange::progressed);
      socket_ = secure;
    } else {
      socket_ = new QTcpSocket(this);
      connect(socket_, &QTcpSocket::connected, this, &Exchange::writeRequest);
      connect(socket_, &QTcpSocket::bytesWritten, this, &Exchange::progressed);
    }
    connect(socket_, &QTcpSocket::readyRead, this, &Exchange::readAnswer);
    connect(socket_, &QTcpSocket::disconnected, this, &Exchange::connectionEnded);
    connect(socket_, &QAbstractSocket::errorOccurred, this, &Exchange::socketFailed);
  }

  void start() {
    bytes_ = requestBytes(request_);
    if (!bytes_) {
      fail(QStringLiteral("the request cannot be sent to this address"));
      return;
    }
    idle_.start(std::max(1, request_.timeoutMs));
    deadline_.start(std::max(1, request_.deadlineMs));
    const int defaultPort = request_.url.scheme() == QLatin1String("https") ? 443 : 80;
    const auto port = quint16(request_.url.port(defaultPort));
    if (auto* secure = qobject_cast<QSslSocket*>(socket_)) {
      secure->connectToHostEncrypted(request_.url.host(), port);
    } else {
      socket_->connectToHost(request_.url.host(), port);
    }
  }

 private:
  void writeRequest() {
    progressed();
    socket_->write(*bytes_);
    bytes_.reset();
  }

  void progressed() { idle_.start(); }

  void readAnswer() {
    progressed();
    while (socket_->bytesAvailable() > 0 && reader_.state() == HttpAnswerReader::State::reading) {
      reader_.feed(socket_->read(64 * 1024));
    }
    settle();
  }

  void connectionEnded() {
    readAnswer();
    reader_.finish();
    settle();
  }

  void socketFailed(QAbstractSocket::SocketError error) {
    if (error == QAbstractSocket::RemoteHostClosedError) {
      connectionEnded();
      return;
    }
    fail(socket_->errorString());
  }

  void settle() {
    switch (reader_.state()) {
      case HttpAnswerReader::State::reading:
        return;
      case HttpAnswerReader::State::complete:
        complete(HttpResponse{std::nullopt, reader_.status(), reader_.body()});
        return;
      case HttpAnswerReader::State::failed:
        fail(reader_.error());
        return;
    }
  }

  void fail(const QString& why) { complete(HttpResponse{why, 0, {}}); }

  void complete(HttpResponse response) {
    if (!done_) {
      return;
    }
    idle_.stop();
    deadline_.stop();
    auto done = std::move(done_);
    done_ = nullptr;
    socket_->disconnect(this);
    socket_->abort();
    deleteLater();
    done(std::move(response));
  }

  HttpRequest request_;
  std::function<void(HttpResponse)> done_;
  HttpAnswerReader reader_;
  std::optional<QByteArray> bytes_;
  QTcpSocket* socket_ = nullptr;
  QTimer idle_;
  QTimer deadline_;
};

class NetworkSession final : public QObject, public HttpSession {
 public:
  NetworkSession() : tls_(tlsConfiguration()) {}

  void send(const HttpRequest& request, std::function<void(HttpResponse)> done) override {
    // Always queued: the answer is handled on this object's thread and `done` never runs inside
    // send().
    QMetaObject::invokeMethod(
        this,
        [this, request, done = std::move(done)]() mutable { start(request, std::move(done)); },
        Qt::QueuedConnection);
  }

 private:
  // A line break inside a header value would let a value smuggle in further headers.
  static bool headersAreSafe(const HttpRequest& request) {
    return std::none_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
      return header.first.contains('\r') || header.first.contains('\n') ||
             header.second.contains('\r') || header.second.contains('\n');
    });
  }

  void start(const HttpRequest& request, std::function<void(HttpResponse)> done) {
    if (!headersAreSafe(request)) {
      done(HttpResponse{QStringLiteral("a request header holds a line break"), 0, {}});
      return;
    }
    (new Exchange(request, tls_, std::move(done), this))->start();
  }

  QSslConfiguration tls_;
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
