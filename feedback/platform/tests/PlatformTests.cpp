#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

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
};

QTEST_MAIN(PlatformTests)
#include "PlatformTests.moc"
