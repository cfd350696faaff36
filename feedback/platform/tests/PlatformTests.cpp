#include <QBuffer>
#include <QDeadlineTimer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include "TestImages.hpp"
#include "platform/FeedbackPlatform.hpp"

namespace {

QByteArray encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

QImage filled(int width, int height, QColor color) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

// A baseline JPEG whose frame header is patched to claim width x height: decoders see the size
// before any pixel data.
QByteArray jpegClaiming(quint16 width, quint16 height) {
  QByteArray jpeg = encode(filled(16, 16, Qt::gray), "JPEG");
  qsizetype sof = jpeg.indexOf("\xff\xc0");
  if (sof < 0) {
    return {};
  }
  jpeg[sof + 5] = char(height >> 8);
  jpeg[sof + 6] = char(height & 0xff);
  jpeg[sof + 7] = char(width >> 8);
  jpeg[sof + 8] = char(width & 0xff);
  return jpeg;
}

// Restores an environment variable when the test ends, however it ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value)
      : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    qputenv(name, value);
  }
  ~ScopedEnv() {
    if (had_) {
      qputenv(name_, old_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

// A plain-HTTP server that misbehaves on purpose. It counts the requests it received in full
// and answers each according to its behaviour.
class HostileServer : public QObject {
 public:
  enum class Behaviour { closeUnanswered, endlessBody, trickle, raw };

  explicit HostileServer(Behaviour behaviour, QByteArray raw = {})
      : behaviour_(behaviour), raw_(std::move(raw)) {
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    trickle_.setInterval(100);
    connect(&trickle_, &QTimer::timeout, this, [this] {
      for (QTcpSocket* socket : std::as_const(trickling_)) {
        if (socket->state() == QAbstractSocket::ConnectedState) {
          socket->write("x");
        }
      }
    });
  }

  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
  }

  int requests = 0;
  qint64 bodyBytesWritten = 0;

 private:
  void read(QTcpSocket* socket) {
    QByteArray& seen = received_[socket];
    seen += socket->readAll();
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
      return;
    }
    const qsizetype lengthAt = seen.toLower().indexOf("content-length: ");
    const qsizetype length =
        lengthAt < 0
            ? 0
            : seen.mid(lengthAt + 16, seen.indexOf('\r', lengthAt) - lengthAt - 16).toLongLong();
    if (seen.size() < end + 4 + length) {
      return;
    }
    ++requests;
    seen.clear();
    answer(socket);
  }

  void answer(QTcpSocket* socket) {
    switch (behaviour_) {
      case Behaviour::closeUnanswered:
        socket->close();
        return;
      case Behaviour::endlessBody:
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pour(socket); });
        pour(socket);
        return;
      case Behaviour::trickle:
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        trickling_.append(socket);
        trickle_.start();
        return;
      case Behaviour::raw:
        socket->write(raw_);
        socket->disconnectFromHost();
        return;
    }
  }

  // Keeps a few blocks queued until the client hangs up (or 256 MB went out).
  void pour(QTcpSocket* socket) {
    const QByteArray block(64 * 1024, ' ');
    while (socket->state() == QAbstractSocket::ConnectedState &&
           socket->bytesToWrite() < 4 * block.size() && bodyBytesWritten < 256LL * 1024 * 1024) {
      socket->write(block);
      bodyBytesWritten += block.size();
    }
  }

  Behaviour behaviour_;
  QByteArray raw_;
  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> received_;
  QList<QPointer<QTcpSocket>> trickling_;
  QTimer trickle_;
};

std::optional<FeedbackPlatform::HttpResponse> exchange(FeedbackPlatform::HttpRequest request,
                                                       int waitMs = 15000) {
  auto session = FeedbackPlatform::makeNetworkSession();
  std::optional<FeedbackPlatform::HttpResponse> response;
  session->send(request, [&](FeedbackPlatform::HttpResponse r) { response = r; });
  QDeadlineTimer deadline(waitMs);
  while (!response && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return response;
}

FeedbackPlatform::HttpRequest post(const QUrl& url) {
  FeedbackPlatform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{\"message\":\"hello\"}";
  request.timeoutMs = 5000;
  return request;
}

}  // namespace

class PlatformTests : public QObject {
  Q_OBJECT

 private slots:
  void storesKeepTypesOnDisk() {
    QTemporaryDir dir;
    QString path = dir.filePath("a/defaults.conf");
    {
      auto store = FeedbackPlatform::makeSettingsStore(path);
      store->setValue("bytes", QByteArray("{\"x\":\x01}"));
      store->setValue("time", 1734523200.25);
      store->setValue("text", "me@example.org");
      store->setValue("gone", 1);
      store->remove("gone");
    }
    auto reopened = FeedbackPlatform::makeSettingsStore(path);
    QCOMPARE(reopened->value("bytes").toByteArray(), QByteArray("{\"x\":\x01}"));
    QCOMPARE(reopened->value("time").toDouble(), 1734523200.25);
    QCOMPARE(reopened->value("text").toString(), QString("me@example.org"));
    QVERIFY(!reopened->value("gone").isValid());
  }

  void foldersFollowXdg() {
    QTemporaryDir dir;
    ScopedEnv data("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data")));
    ScopedEnv config("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
    QCOMPARE(FeedbackPlatform::dataHome(), dir.filePath("data"));

    QCoreApplication::setOrganizationName("Orvanti");
    QCoreApplication::setApplicationName("LoomsteadTest");
    FeedbackPlatform::setStandardDefaults(nullptr);
    FeedbackPlatform::setCloudStore(nullptr);
    FeedbackPlatform::standardDefaults()->setValue("k", "v");
    FeedbackPlatform::cloudStore()->setValue("k", "c");
    QVERIFY(QFile::exists(dir.filePath("config/Orvanti/LoomsteadTest.conf")));
    QVERIFY(QFile::exists(dir.filePath("config/Orvanti/LoomsteadTest.cloud.conf")));
    FeedbackPlatform::setStandardDefaults(nullptr);
    FeedbackPlatform::setCloudStore(nullptr);
  }

  void serviceAddressOverride() {
    if (!LOOMSTEAD_DEVELOPMENT_BUILD) {
      ScopedEnv feedback("LOOMSTEAD_FEEDBACK_URL", "https://127.0.0.1:8443/");
      QVERIFY2(FeedbackPlatform::feedbackServiceUrl() != QUrl("https://127.0.0.1:8443"),
               "release builds ignore the override");
      return;
    }
    {
      ScopedEnv feedback("LOOMSTEAD_FEEDBACK_URL", "https://127.0.0.1:8443/");
      QCOMPARE(FeedbackPlatform::feedbackServiceUrl(), QUrl("https://127.0.0.1:8443"));
    }
    ScopedEnv none("LOOMSTEAD_FEEDBACK_URL", "");
    QCOMPARE(FeedbackPlatform::feedbackServiceUrl().scheme(), QString("https"));
  }

  void largeJpegDecodesAtReducedScale() {
    QImage photo(4000, 3000, QImage::Format_RGB32);
    photo.fill(Qt::darkGreen);
    auto source = FeedbackPlatform::ImageSource::open(encode(photo, "JPEG"));
    QVERIFY(source);
    QCOMPARE(source->format(), QByteArray("jpeg"));
    QCOMPARE(source->pixelSize(), QSize(4000, 3000));
    auto thumbnail = source->thumbnail(1600);
    QVERIFY(thumbnail);
    QCOMPARE(thumbnail->size(), QSize(1600, 1200));
    QCOMPARE(source->thumbnail(8000)->size(), QSize(4000, 3000));
  }

  // Every EXIF orientation, against Qt's own reader turning the full-size picture.
  void jpegTurnsAsItsOrientationSays_data() {
    QTest::addColumn<int>("orientation");
    for (int o = 1; o <= 8; ++o) {
      QTest::newRow(qPrintable(QString("orientation %1").arg(o))) << o;
    }
  }
  void jpegTurnsAsItsOrientationSays() {
    QFETCH(int, orientation);
    QImage picture(800, 400, QImage::Format_RGB32);
    const QList<QColor> quarters{Qt::red, Qt::green, Qt::blue, Qt::yellow};
    QPainter painter(&picture);
    for (int q = 0; q < 4; ++q) {
      painter.fillRect(QRect((q % 2) * 400, (q / 2) * 200, 400, 200), quarters[q]);
    }
    painter.end();
    const QByteArray bytes = withExifOrientation(encode(picture, "JPEG"), orientation);
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    reader.setAutoTransform(true);
    const QImage expected =
        reader.read().scaled(300, 300, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QCOMPARE(expected.size(), orientation >= 5 ? QSize(150, 300) : QSize(300, 150));

    const auto thumbnail = FeedbackPlatform::ImageSource::open(bytes)->thumbnail(300);
    QVERIFY(thumbnail);
    QCOMPARE(thumbnail->size(), expected.size());
    for (double x : {0.25, 0.75}) {
      for (double y : {0.25, 0.75}) {
        const QPoint at(int(x * expected.width()), int(y * expected.height()));
        const QColor want = expected.pixelColor(at);
        const QColor got = thumbnail->pixelColor(at);
        QVERIFY2(std::abs(want.red() - got.red()) < 24 &&
                     std::abs(want.green() - got.green()) < 24 &&
                     std::abs(want.blue() - got.blue()) < 24,
                 qPrintable(QString("at %1,%2: %3, not %4")
                                .arg(at.x())
                                .arg(at.y())
                                .arg(got.name(), want.name())));
      }
    }
  }

  // A 4000 x 3000 JPEG shrinks to each size exactly, whatever its kind.
  void jpegOfEveryKindShrinksToTheFittedSize_data() {
    QTest::addColumn<bool>("progressive");
    QTest::addColumn<bool>("grey");
    QTest::addColumn<int>("edge");
    QTest::addColumn<QSize>("size");
    QTest::newRow("baseline at 2048 (5/8)") << false << false << 2048 << QSize(2048, 1536);
    QTest::newRow("baseline at 640 (2/8)") << false << false << 640 << QSize(640, 480);
    QTest::newRow("baseline at 333 (1/8)") << false << false << 333 << QSize(333, 250);
    QTest::newRow("progressive at 2048") << true << false << 2048 << QSize(2048, 1536);
    QTest::newRow("grey at 2048") << false << true << 2048 << QSize(2048, 1536);
    QTest::newRow("full size") << false << false << 4000 << QSize(4000, 3000);
  }
  void jpegOfEveryKindShrinksToTheFittedSize() {
    QFETCH(bool, progressive);
    QFETCH(bool, grey);
    QFETCH(int, edge);
    QFETCH(QSize, size);
    QImage photo(4000, 3000, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    photo.fill(grey ? QColor(Qt::gray) : QColor(Qt::darkCyan));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    QVERIFY(writer.write(photo));
    const auto thumbnail = FeedbackPlatform::ImageSource::open(bytes)->thumbnail(edge);
    QVERIFY(thumbnail);
    QCOMPARE(thumbnail->size(), size);
    const QColor middle = thumbnail->pixelColor(size.width() / 2, size.height() / 2);
    const QColor want = grey ? QColor(Qt::gray) : QColor(Qt::darkCyan);
    QVERIFY2(std::abs(middle.red() - want.red()) < 8 &&
                 std::abs(middle.green() - want.green()) < 8 &&
                 std::abs(middle.blue() - want.blue()) < 8,
             qPrintable(middle.name()));
  }

  void hugeClaimsNeverExhaustMemory_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("JPEG claiming 60000 x 60000") << jpegClaiming(60000, 60000);
    QTest::newRow("JPEG claiming 30000 x 30000") << jpegClaiming(30000, 30000);
  }
  void hugeClaimsNeverExhaustMemory() {
    QFETCH(QByteArray, bytes);
    QVERIFY(!bytes.isEmpty());
    auto source = FeedbackPlatform::ImageSource::open(bytes);
    QVERIFY(source);
    // Either refused or decoded small; never a full-size allocation.
    auto thumbnail = source->thumbnail(1600);
    if (thumbnail) {
      QVERIFY(std::max(thumbnail->width(), thumbnail->height()) <= 1600);
    }
  }

  void jpegFlattensTransparencyOnWhite() {
    QImage clear(8, 8, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    auto jpeg = FeedbackPlatform::encodeJpeg(clear, 0.9);
    QVERIFY(jpeg);
    QColor pixel = QImage::fromData(*jpeg).pixelColor(4, 4);
    QVERIFY2(pixel.lightness() > 245, "transparent areas turn white, not black");
    QVERIFY(!FeedbackPlatform::encodeJpeg(QImage(), 0.8));
  }

  void windowRendering() {
    QWidget window;
    window.resize(120, 80);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::magenta);
    window.setPalette(palette);
    QImage image = FeedbackPlatform::renderWindow(&window);
    QCOMPARE(image.size(), QSize(120, 80) * window.devicePixelRatioF());
    QCOMPARE(image.pixelColor(60, 40), QColor(Qt::magenta));
    QVERIFY(FeedbackPlatform::renderWindow(nullptr).isNull());
  }

  void headerLineBreaksAreRefused() {
    auto session = FeedbackPlatform::makeNetworkSession();
    std::optional<FeedbackPlatform::HttpResponse> response;
    FeedbackPlatform::HttpRequest request;
    request.url = QUrl("https://127.0.0.1:1/report");
    request.headers = {{"x-fb-key", "key\r\nX-Injected: 1"}};
    session->send(request, [&](FeedbackPlatform::HttpResponse r) { response = r; });
    QTRY_VERIFY(response.has_value());
    QVERIFY(response->transportError);
    QVERIFY2(!response->transportError->contains("key"), "the refused value is not repeated");
  }

  void networkSessionReportsTransportErrors() {
    // A server that accepts and hangs up: no HTTP answer, so a transport error, delivered later.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    connect(&server, &QTcpServer::newConnection, &server, [&] {
      QTcpSocket* socket = server.nextPendingConnection();
      socket->close();
      socket->deleteLater();
    });
    auto session = FeedbackPlatform::makeNetworkSession();
    std::optional<FeedbackPlatform::HttpResponse> response;
    FeedbackPlatform::HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/report").arg(server.serverPort()));
    request.body = "{}";
    request.timeoutMs = 5000;
    session->send(request, [&](FeedbackPlatform::HttpResponse r) { response = r; });
    QVERIFY2(!response, "the answer never arrives inside send()");
    QTRY_VERIFY_WITH_TIMEOUT(response.has_value(), 10000);
    QVERIFY(response->transportError);
    QVERIFY(!response->transportError->isEmpty());
    QCOMPARE(response->status, 0);
  }

  void hostileServersFailTheRequestOnce_data() {
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<int>("deadlineMs");
    QTest::newRow("closes without answering")
        << int(HostileServer::Behaviour::closeUnanswered) << 120000;
    QTest::newRow("streams an endless body")
        << int(HostileServer::Behaviour::endlessBody) << 120000;
    // One byte every 100 ms never lets the 5 s idle time-out fire; the deadline ends it.
    QTest::newRow("trickles a byte at a time") << int(HostileServer::Behaviour::trickle) << 1500;
  }
  void hostileServersFailTheRequestOnce() {
    QFETCH(int, behaviour);
    QFETCH(int, deadlineMs);
    HostileServer server{HostileServer::Behaviour(behaviour)};
    FeedbackPlatform::HttpRequest request = post(server.url("/report"));
    request.deadlineMs = deadlineMs;
    auto response = exchange(request);
    QVERIFY2(response, "the request ends");
    QVERIFY2(response->transportError, "no usable answer is a transport error");
    QCOMPARE(response->status, 0);
    QVERIFY(response->body.isEmpty());
    QCOMPARE(server.requests, 1);  // a POST is never sent again by the session itself
    QVERIFY2(server.bodyBytesWritten < 64LL * 1024 * 1024,
             "the session stops reading once the answer passes its limit");
  }

  void answerFraming_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("content length")
        << QByteArray("HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\n{\"id\":\"a\"}") << 201
        << QByteArray("{\"id\":\"a\"}");
    QTest::newRow("chunked") << QByteArray(
                                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "4;x=1\r\n{\"co\r\n6\r\nde\":1}\r\n0\r\nT: 1\r\n\r\n")
                             << 200 << QByteArray("{\"code\":1}");
    QTest::newRow("until close, after 100 Continue")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 403 Forbidden\r\n\r\n{}") << 403
        << QByteArray("{}");
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 204
                                << QByteArray();
  }
  void answerFraming() {
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    HostileServer server(HostileServer::Behaviour::raw, answer);
    auto response = exchange(post(server.url("/report")));
    QVERIFY(response);
    QVERIFY2(!response->transportError, qPrintable(response->transportError.value_or("")));
    QCOMPARE(response->status, status);
    QCOMPARE(response->body, body);
  }

  void answerLimit_data() {
    QTest::addColumn<QByteArray>("answer");
    const QByteArray big(2000, 'x');
    QTest::newRow("declared too large")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n") + big;
    QTest::newRow("chunks add up too large")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n") + big +
               "\r\n0\r\n\r\n";
    QTest::newRow("until close, too large") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") + big;
    QTest::newRow("cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{}");
  }
  void answerLimit() {
    QFETCH(QByteArray, answer);
    HostileServer server(HostileServer::Behaviour::raw, answer);
    FeedbackPlatform::HttpRequest request = post(server.url("/report"));
    request.maxAnswerBytes = 1000;
    auto response = exchange(request);
    QVERIFY(response);
    QVERIFY2(response->transportError, "an answer over the limit or cut short is no answer");
    QVERIFY(response->body.isEmpty());
  }
};

QTEST_MAIN(PlatformTests)
#include "PlatformTests.moc"
