#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include "platform/FeedbackPlatform.hpp"

namespace FeedbackPlatform {
namespace {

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

class NetworkSession final : public QObject, public HttpSession {
 public:
  NetworkSession() : tls_(tlsConfiguration()) {}

  void send(const HttpRequest& request, std::function<void(HttpResponse)> done) override {
    // Always queued: the reply is handled on this object's thread and `done` never runs inside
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
    if (manager_ == nullptr) {
      manager_ = new QNetworkAccessManager(this);
    }
    QNetworkRequest networkRequest(request.url);
    networkRequest.setSslConfiguration(tls_);
    networkRequest.setTransferTimeout(request.timeoutMs);
    for (const auto& [name, value] : request.headers) {
      networkRequest.setRawHeader(name, value);
    }
    QNetworkReply* reply =
        manager_->sendCustomRequest(networkRequest, request.method, request.body);
    QObject::connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
      done(responseOf(reply));
      reply->deleteLater();
    });
  }

  static HttpResponse responseOf(QNetworkReply* reply) {
    HttpResponse response;
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() > 0) {
      response.status = status.toInt();
      response.body = reply->readAll();
    } else {
      response.transportError = reply->errorString();
    }
    return response;
  }

  QSslConfiguration tls_;
  QNetworkAccessManager* manager_ = nullptr;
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
