/*
 * Checks the platform layer from outside: settings and folders, decoding and encoding of pictures,
 * window rendering and HTTP exchanges. Picture tests build their input with the helpers at the top
 * and compare the result with Qt's own reader or with known colours. Network tests send a request
 * through a session and run the event loop until the callback has stored the response.
 * HostileServer lives in this same thread and depends on that loop, while LocalService is a
 * separate HTTPS process. Environment variables belong to the whole process, so tests change them
 * through ScopedEnv, which puts them back.
 */
#include <QBuffer>
#include <QColorSpace>
#include <QDeadlineTimer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include "encoded_pictures.hpp"
#include "platform/heif_decoder.hpp"
#include "platform/jpeg_parts.hpp"
#include "platform/platform.hpp"
#include "test_images.hpp"

namespace {

QByteArray encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// An 8-bit RGB or RGBA PNG of noise whose rows take the five filters in turn, Paeth first.
// `badFilter` (when not -1) replaces the filter of the fifth row; `rowsShort` rows are left out
// of the data (a negative count adds rows).
QByteArray filteredPng(int width, int height, int channels, const QByteArray& chunks = {},
                       int badFilter = -1, int rowsShort = 0) {
  const QImage pixels = noiseImage(width, height);
  const qsizetype length = qsizetype(width) * channels;
  QByteArray above(length, '\0');
  QByteArray raw;
  // With rowsShort at -1 and a height of 30 this writes 31 rows while the header still says 30.
  // The extra row takes its pixels from row 0 through y % height.
  for (int y = 0; y < height + std::max(0, -rowsShort); ++y) {
    QByteArray row(length, '\0');
    for (int x = 0; x < width; ++x) {
      const QRgb pixel = pixels.pixel(x, y % height);
      // Three channels copy just the first three values. The fourth, alpha, is red xor blue, so
      // that it varies from pixel to pixel and a mistake in unfiltering it shows.
      const char values[4] = {char(qRed(pixel)), char(qGreen(pixel)), char(qBlue(pixel)),
                              char(qRed(pixel) ^ qBlue(pixel))};
      std::memcpy(row.data() + qsizetype(x) * channels, values, size_t(channels));
    }
    // Rows 0 to 4 take filters 4, 0, 1, 2, 3, and then the cycle repeats. Paeth on row 0 covers
    // the case with no row above, where `above` is still all zeros.
    const int filter = (y + 4) % 5;
    // Only the filter byte is replaced. The fifth row's data stays predicted with its regular
    // filter, number 3, so the byte is the single thing wrong in the file.
    raw += char(y == 4 && badFilter >= 0 ? badFilter : filter);
    for (qsizetype i = 0; i < length; ++i) {
      // The neighbours are unfiltered bytes, one whole pixel back and one row up, and count as 0
      // outside the picture. Reading them as quint8 matters, since a signed char would turn 200
      // into -56 and spoil the average and the Paeth distances.
      const int left = i >= channels ? quint8(row[i - channels]) : 0;
      const int up = quint8(above[i]);
      const int upLeft = i >= channels ? quint8(above[i - channels]) : 0;
      const int estimate = left + up - upLeft;
      // Paeth picks the neighbour nearest to left + up - upLeft, with ties going to left, then up.
      // For left 10, up 20 and upLeft 12 the estimate is 18, the distances are 8, 2 and 6, and up
      // is chosen.
      const int paeth = std::abs(estimate - left) <= std::abs(estimate - up) &&
                                std::abs(estimate - left) <= std::abs(estimate - upLeft)
                            ? left
                        : std::abs(estimate - up) <= std::abs(estimate - upLeft) ? up
                                                                                 : upLeft;
      const int predicted[5] = {0, left, up, (left + up) / 2, paeth};
      // The difference wraps modulo 256, as PNG defines it: a byte of 5 predicted as 10 is stored
      // as 251, and the decoder's addition wraps back to 5.
      raw += char(quint8(row[i]) - predicted[filter]);
    }
    // Keeps the row as it was before filtering, because the next row is predicted from decoded
    // bytes and not from stored ones.
    above = row;
  }
  // A stored row is one filter byte longer than its pixels, so for 64 RGB pixels one missing row
  // takes 193 bytes off the end.
  raw.chop(std::max(0, rowsShort) * (length + 1));
  // Bytes 0 to 7 hold width and height in big-endian order, byte 8 the bit depth and byte 9 the
  // colour type, 2 for RGB and 6 for RGBA. The zeros left after them mean standard compression,
  // standard filtering and no interlacing.
  QByteArray header(13, '\0');
  qToBigEndian<quint32>(quint32(width), header.data());
  qToBigEndian<quint32>(quint32(height), header.data() + 4);
  header[8] = 8;
  header[9] = char(channels == 4 ? 6 : 2);
  // qCompress puts a four-byte length of its own before the zlib stream. PNG wants the bare
  // stream, hence mid(4). `chunks` goes between header and data, where chunks describing colour
  // have to stand.
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + chunks +
         pngChunk("IDAT", qCompress(raw).mid(4)) + pngChunk("IEND", {});
}

QImage filled(int width, int height, QColor color) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

// A baseline JPEG whose frame header is patched to claim width x height: decoders see the size
// before any pixel data.
QByteArray jpegClaiming(quint16 width, quint16 height) {
  // Behind the two marker bytes come a two-byte length and one byte of precision, so height starts
  // at offset 5 and width at 7, high byte first. 60000 is 0xEA60 and becomes EA, 60. Without a
  // baseline frame header the result is empty, which the test checks before use.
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
  // The old value is read in the initialisers, before the body overwrites it. `had_` tells a
  // variable that was set but empty from one that was not set, so that the destructor can restore
  // either state. `name` is kept as a pointer and must outlive the object; the tests pass
  // literals.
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
  enum class Behaviour { closeUnanswered, endlessBody, trickle, raw, keepAlive };

  explicit HostileServer(Behaviour behaviour, QByteArray raw = {})
      : behaviour_(behaviour), raw_(std::move(raw)) {
    // No port is given, so the system picks a free one and url() asks the server which it was.
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal may stand for several waiting connections, so the loop takes them
      // until none is left.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections;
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

  // Counts accepted connections, while `requests` counts requests received in full. Comparing the
  // two lets a test tell a request sent again from a connection used again.
  int connections = 0;
  int requests = 0;
  // Counts just the blocks queued by pour(), not headers or the bytes of the other behaviours.
  qint64 bodyBytesWritten = 0;

 private:
  // A request can arrive in several pieces, so the bytes are gathered per socket until the blank
  // line and the announced body are both in. For post(), whose body is 19 bytes, that is the
  // header end plus 4 plus 19.
  void read(QTcpSocket* socket) {
    QByteArray& seen = received_[socket];
    seen += socket->readAll();
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
      return;
    }
    // Searches a lower-case copy, since header names are case-insensitive; its offsets hold for
    // the original too. The 16 is the length of "content-length: ". A request without this header
    // counts as having no body.
    const qsizetype lengthAt = seen.toLower().indexOf("content-length: ");
    const qsizetype length =
        lengthAt < 0
            ? 0
            : seen.mid(lengthAt + 16, seen.indexOf('\r', lengthAt) - lengthAt - 16).toLongLong();
    if (seen.size() < end + 4 + length) {
      return;
    }
    ++requests;
    // Clears the buffer so that a further request on the same connection would be counted from its
    // own first byte.
    seen.clear();
    answer(socket);
  }

  void answer(QTcpSocket* socket) {
    switch (behaviour_) {
      case Behaviour::closeUnanswered:
        socket->close();
        return;
      // With neither a length nor chunks the body lasts until the connection closes, so the client
      // cannot know from the headers that it is too long. Each bytesWritten signal queues more.
      case Behaviour::endlessBody:
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pour(socket); });
        pour(socket);
        return;
      // Promises 100000 bytes and lets the timer send one every 100 ms, which would take nearly
      // three hours.
      case Behaviour::trickle:
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        trickling_.append(socket);
        trickle_.start();
        return;
      // disconnectFromHost still sends what is queued before it closes. The close also matters to
      // the client, as it ends the answers that carry no length.
      case Behaviour::raw:
        socket->write(raw_);
        socket->disconnectFromHost();
        return;
      // Leaves the connection open after a complete answer, so that a client willing to use it
      // again could do so.
      case Behaviour::keepAlive:
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        return;
    }
  }

  // Keeps a few blocks queued until the client hangs up (or 256 MB went out).
  void pour(QTcpSocket* socket) {
    const QByteArray block(64 * 1024, ' ');
    // At most about 256 KB waits in the socket at a time, so the counter stays close to what the
    // client really took. Pouring starts again from bytesWritten when there is room.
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

// The local HTTPS feedback service on a free port, with a certificate made for the names given.
class LocalService {
 public:
  // Starts the service and blocks, for 30 seconds at most, until it has written its port file. If
  // that file is missing or holds no number, port_ stays 0 and started() is false, so tests check
  // started() before they use url(). Extra arguments follow the fixed ones.
  explicit LocalService(QStringList arguments = {}) {
    process_.setProgram(QStringLiteral("/usr/bin/python3"));
    process_.setArguments(QStringList{QStringLiteral(LOOMSTEAD_FEEDBACK_SERVICE),
                                      QStringLiteral("--dir"), folder_.path(),
                                      QStringLiteral("--port-file"), folder_.filePath("port")} +
                          arguments);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    QDeadlineTimer deadline(30000);
    QFile portFile(folder_.filePath("port"));
    while (!portFile.exists() && !deadline.hasExpired() &&
           process_.state() != QProcess::NotRunning) {
      QThread::msleep(20);
    }
    if (portFile.open(QIODevice::ReadOnly)) {
      port_ = portFile.readAll().trimmed().toInt();
    }
  }
  // Asks the process to end, gives it 5 seconds and then kills it. This happens before the members
  // are destroyed, so the process is gone when the temporary folder is removed.
  ~LocalService() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished();
    }
  }

  bool started() const { return port_ > 0; }
  QUrl url(const QString& host, const QString& path) const {
    return QUrl(QStringLiteral("https://%1:%2%3").arg(host).arg(port_).arg(path));
  }
  QByteArray caFile() const { return folder_.filePath("ca.pem").toLocal8Bit(); }
  // The statuses the service recorded, in arrival order (-1 for a connection closed unanswered).
  QList<int> recordedStatuses() const {
    QList<int> statuses;
    QDir requests(folder_.filePath("requests"));
    // The order comes from sorting the file names, so it is the order of arrival as long as the
    // service's names sort that way.
    for (const QString& name : requests.entryList({"*.json"}, QDir::Files, QDir::Name)) {
      QFile file(requests.filePath(name));
      file.open(QIODevice::ReadOnly);
      const QJsonValue status = QJsonDocument::fromJson(file.readAll())["status"];
      // A JSON null becomes -1. A status that is missing or not a number would read as 0, so the
      // two cases stay apart.
      statuses.append(status.isNull() ? -1 : status.toInt());
    }
    return statuses;
  }
  // The requests the service recorded, in arrival order.
  QList<QJsonObject> recordedRequests() const {
    QList<QJsonObject> recorded;
    QDir requests(folder_.filePath("requests"));
    for (const QString& name : requests.entryList({"*.json"}, QDir::Files, QDir::Name)) {
      QFile file(requests.filePath(name));
      file.open(QIODevice::ReadOnly);
      recorded.append(QJsonDocument::fromJson(file.readAll()).object());
    }
    return recorded;
  }

 private:
  QTemporaryDir folder_;
  QProcess process_;
  int port_ = 0;
};

// The body consists of 0xff bytes and is no real JPEG; the tests that use it depend on its size
// alone.
FeedbackPlatform::HttpRequest upload(const QUrl& url, qsizetype bytes) {
  FeedbackPlatform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "image/jpeg"},
                     {"X-App", "app"},
                     {"X-Purpose", "debug"},
                     {"X-App-Version", "1.0 (1)"}};
  request.body = QByteArray(bytes, '\xff');
  request.timeoutMs = 10000;
  return request;
}

// Sends one request through a session of its own and runs the event loop until the callback has
// fired or waitMs is over; in the latter case the result is empty. A HostileServer in the test is
// served by the same loop, so a blocking wait here would stop both sides.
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

// A small JSON request with a 5 second time-out, well inside the 15 seconds exchange() waits, so a
// time-out comes back as a response and not as an empty result.
FeedbackPlatform::HttpRequest post(const QUrl& url) {
  FeedbackPlatform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{\"message\":\"hello\"}";
  request.timeoutMs = 5000;
  return request;
}

// A picture of four coloured quarters, whose places show how it was turned.
QImage quarters(int width, int height) {
  QImage picture(width, height, QImage::Format_RGB32);
  const QList<QColor> colours{Qt::red, Qt::green, Qt::blue, Qt::yellow};
  QPainter painter(&picture);
  // q % 2 gives the column and q / 2 the row: red top left, green top right, blue bottom left,
  // yellow bottom right. With four different corners, each of the eight orientations gives a
  // different picture.
  for (int q = 0; q < 4; ++q) {
    painter.fillRect(QRect((q % 2) * width / 2, (q / 2) * height / 2, width / 2, height / 2),
                     colours[q]);
  }
  return picture;
}

// `picture` turned as an EXIF orientation says, by Qt's own reader of a JPEG that carries it.
QImage turnedAsExifSays(const QImage& picture, int orientation) {
  // The picture makes a detour through JPEG because Qt's reader applies the turn on reading. The
  // expected result therefore comes from code independent of the one being tested, at the cost of
  // small JPEG errors in the colours.
  QBuffer input;
  input.setData(withExifOrientation(encode(picture, "JPEG"), orientation));
  input.open(QIODevice::ReadOnly);
  QImageReader reader(&input);
  reader.setAutoTransform(true);
  return reader.read();
}

bool near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

QByteArray pictureFixture(const char* name) {
  QFile file(QStringLiteral(LOOMSTEAD_PLATFORM_PICTURES "/") + QLatin1String(name));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ways the formats of phones and the web name a colour space, each for Display P3.
enum class P3 { none, icc, nclx };

// WebP takes neither the orientation, the EXIF block nor P3::nclx; these reach the HEIC and AVIF
// encoder alone. Any format name other than "webp" and "avif" gives HEIC. The result is empty when
// the encoder fails.
QByteArray phonePicture(const QByteArray& format, const QImage& picture, int orientation = 1,
                        P3 profile = P3::none, const QByteArray& exif = {}) {
  if (format == "webp") {
    QImage tagged = picture;
    // setColorSpace labels the pixels and leaves their numbers as they are. The same stored values
    // then mean another colour, which is what the colour test needs.
    if (profile == P3::icc) {
      tagged.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    }
    return EncodedPictures::webp(tagged);
  }
  EncodedPictures::HeifOptions options;
  options.orientation = orientation;
  options.exif = exif;
  options.displayP3Nclx = profile == P3::nclx;
  if (profile == P3::icc) {
    options.iccProfile = QColorSpace(QColorSpace::DisplayP3).iccProfile();
  }
  return EncodedPictures::heif(picture, format == "avif", options);
}

}  // namespace

class PlatformTests : public QObject {
  Q_OBJECT

 private slots:
  void storesKeepTypesOnDisk() {
    QTemporaryDir dir;
    // The folder "a" does not exist yet, so the store has to create it to keep anything.
    QString path = dir.filePath("a/defaults.conf");
    {
      // The inner scope destroys this store before the file is opened again, so the values read
      // below come from disk and not from memory. The control byte in "bytes" shows that binary
      // data survives the file format.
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

    // The two names become part of the file names checked below, so they have to be set before the
    // stores are made.
    QCoreApplication::setOrganizationName("Orvanti");
    QCoreApplication::setApplicationName("LoomsteadTest");
    // The resets drop any store made earlier, which would still point to the old folder. The pair
    // at the end does the same for the stores made here, whose folder disappears with `dir`.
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
      // The override ends in a slash and the expected address does not, so the trailing slash has
      // to be taken off.
      QCOMPARE(FeedbackPlatform::feedbackServiceUrl(), QUrl("https://127.0.0.1:8443"));
    }
    // An empty override counts as none: the address falls back to one with the https scheme.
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
    // The argument limits the longer edge: 4000 shrinks to 1600, a factor of 0.4, which makes 3000
    // into 1200. A limit of 8000 below leaves the size alone, as pictures are not enlarged.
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
    // Ends painting before the picture is encoded, while the painter still exists in this scope.
    painter.end();
    const QByteArray bytes = withExifOrientation(encode(picture, "JPEG"), orientation);
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    reader.setAutoTransform(true);
    const QImage expected =
        reader.read().scaled(300, 300, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Orientations 5 to 8 swap the sides: 800 x 400 becomes 400 x 800, which fits into 300 as 150
    // x 300. This checks the reference itself before anything is compared with it.
    QCOMPARE(expected.size(), orientation >= 5 ? QSize(150, 300) : QSize(300, 150));

    const auto thumbnail = FeedbackPlatform::ImageSource::open(bytes)->thumbnail(300);
    QVERIFY(thumbnail);
    QCOMPARE(thumbnail->size(), expected.size());
    // Samples the middle of each quarter, at 75 and 225 by 37 and 112 for a 300 x 150 result. That
    // is far from the borders, where scaling mixes colours; the tolerance of 24 covers JPEG loss.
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
    // The fractions are the smallest eighths that still cover the wanted edge. For 2048, 4/8 of
    // 4000 gives 2000 and is too small, so 5/8 with 2500 is taken; 640 needs 2/8 with 1000, and
    // 333 gets by with 1/8 and 500.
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
    // The photo has one colour, so a single pixel is enough to show that the colour survived this
    // kind of JPEG. The geometry is checked by the size above.
    const QColor middle = thumbnail->pixelColor(size.width() / 2, size.height() / 2);
    const QColor want = grey ? QColor(Qt::gray) : QColor(Qt::darkCyan);
    QVERIFY2(std::abs(middle.red() - want.red()) < 8 &&
                 std::abs(middle.green() - want.green()) < 8 &&
                 std::abs(middle.blue() - want.blue()) < 8,
             qPrintable(middle.name()));
  }

  // At 5/8 a large photo is decoded in parts on several threads: every row lands where it
  // belongs, and damage in any part refuses the picture. Parts 0 is the picture path itself,
  // in as many parts as this machine's cores give; 3 holds the parts to three on any machine.
  void jpegDecodedInPartsIsOnePicture_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("parts");
    // 2000 of 3200 pixels is exactly 5/8, the scale at which decoding in parts applies. The
    // 16-pixel blocks stay 10 pixels wide after shrinking, so the noise is not averaged away and a
    // misplaced row can be seen.
    const QImage blocks = noiseImage(200, 150).scaled(3200, 2400);  // 16-pixel blocks
    const QByteArray oneScan = encoded(blocks, "JPEG", 90);
    const QByteArray strips =
        FeedbackPlatform::encodeJpegInStrips(blocks, 0.9, 3).value_or(QByteArray());
    for (int parts : {0, 3}) {
      QTest::addRow("one scan, parts %d", parts) << oneScan << parts;
      QTest::addRow("restart markers (three strips), parts %d", parts) << strips << parts;
    }
  }
  void jpegDecodedInPartsIsOnePicture() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, parts);
    // With a part count the part decoder is called directly; with 0 the bytes take the normal
    // route through ImageSource. Both routes give an empty result for a refused picture, so the
    // checks below serve for either.
    const auto decode = [parts](const QByteArray& jpeg) -> std::optional<QImage> {
      if (parts > 0) {
        return FeedbackPlatform::decodeJpegInParts(jpeg, QSize(2000, 1500), parts);
      }
      const auto source = FeedbackPlatform::ImageSource::open(jpeg);
      return source ? source->thumbnail(2000) : std::nullopt;
    };
    const auto decoded = decode(bytes);
    QVERIFY(decoded);
    QCOMPARE(decoded->size(), QSize(2000, 1500));
    const QImage expected =
        QImage::fromData(bytes, "JPEG")
            .scaled(2000, 1500, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (int y = 0; y < 1500; ++y) {
      const auto* got = reinterpret_cast<const QRgb*>(decoded->constScanLine(y));
      const auto* want = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
      // Compares the mean over a row, since the two ways of scaling differ a little at block
      // edges. The sum must stay under 24000 for 2000 pixels. A row from the wrong place would
      // differ along much of its width.
      qint64 difference = 0;
      for (int x = 0; x < 2000; ++x) {
        difference += std::abs(qGreen(got[x]) - qGreen(want[x]));
      }
      QVERIFY2(difference / 2000 < 12, qPrintable(QStringLiteral("row %1").arg(y)));
    }
    // Finds the marker that starts the scan, so that the damage below falls into compressed data
    // and not into the headers.
    const qsizetype scan = bytes.indexOf("\xff\xda");
    // With three parts these places lie in the first, the middle and the last one, so each part
    // has to notice its own damage.
    for (double at : {0.15, 0.5, 0.85}) {
      const qsizetype middle = scan + qsizetype((bytes.size() - scan) * at);
      // Puts a restart marker where none belongs. The bytes after it are unchanged, so the file is
      // still complete and the marker alone has to cause the refusal.
      const QByteArray marked = bytes.left(middle) + "\xff\xd0" + bytes.mid(middle);
      QVERIFY2(!decode(marked), qPrintable(QStringLiteral("marker at %1").arg(at)));
      QVERIFY2(!decode(bytes.left(middle)), qPrintable(QStringLiteral("cut at %1").arg(at)));
    }
  }

  // Plain RGB and RGBA PNGs are inflated and unfiltered without Qt's reader; whatever the PNG,
  // the picture is the one Qt's reader gives, or none when it gives none.
  void pngsDecodeAsQtReadsThem_data() {
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray gamma = pngChunk("gAMA", QByteArray("\0\0\xb1\x8f", 4));
    const QByteArray textAndSrgb =
        pngChunk("tEXt", QByteArray("Author\0someone", 14)) + pngChunk("sRGB", QByteArray(1, 0));
    // The 37 rows go through the cycle of five filters seven times, and the odd width gives rows
    // whose length is no round number.
    QTest::newRow("RGB, every filter") << filteredPng(301, 37, 3);
    QTest::newRow("RGBA, every filter") << filteredPng(333, 41, 4);
    QTest::newRow("text and sRGB chunks") << filteredPng(64, 30, 3, textAndSrgb);
    QTest::newRow("a gamma chunk") << filteredPng(64, 30, 4, gamma);
    QTest::newRow("an unknown filter") << filteredPng(64, 30, 3, {}, 7);
    QTest::newRow("a row short") << filteredPng(64, 30, 3, {}, -1, 1);
    QTest::newRow("a row over") << filteredPng(64, 30, 3, {}, -1, -1);
    QByteArray badCrc = filteredPng(64, 30, 3);
    // Four bytes of type come first, so this flips a bit in the 17th byte of the compressed data.
    // The stored checksum stays the same and no longer matches.
    badCrc[badCrc.indexOf("IDAT") + 20] ^= 1;
    QTest::newRow("a chunk's CRC wrong") << badCrc;
  }
  void pngsDecodeAsQtReadsThem() {
    QFETCH(QByteArray, bytes);
    const QImage qt = QImage::fromData(bytes, "PNG");
    const auto source = FeedbackPlatform::ImageSource::open(bytes);
    // The limit of 1000 exceeds every width and height used here, so nothing is scaled and the
    // pixels can be compared exactly.
    const auto ours = source ? source->thumbnail(1000) : std::nullopt;
    // Both readers must agree on whether there is a picture at all, so a file refused by Qt has to
    // be refused here too, and one that Qt repairs or tolerates has to be accepted.
    QCOMPARE(bool(ours), !qt.isNull());
    if (ours) {
      QCOMPARE(ours->format(), qt.format());
      QVERIFY(*ours == qt);
    }
  }

  // A large picture is compressed in strips on several threads: it decodes to exactly the
  // pixels of Qt's writer compressing it in one go, strips of any height and width. Strips 0 is
  // as many as this machine's cores give; 3 holds them to three on any machine.
  void jpegCompressedInStripsIsOnePicture_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("strips");
    for (int strips : {0, 3}) {
      QTest::addRow("2048 x 1536, strips %d", strips) << QSize(2048, 1536) << strips;
      // 1531 rows are 95 blocks of 16 and 11 rows over, so the last strip ends in the middle of a
      // block. The odd width does the same at the right edge.
      QTest::addRow("odd sizes, a short last strip, strips %d", strips)
          << QSize(2047, 1531) << strips;
      QTest::addRow("wide and low, strips %d", strips) << QSize(3000, 401) << strips;
    }
    // 999 x 1000 is 999000 pixels, just below the million from which strips are used.
    QTest::newRow("under a megapixel, in one go") << QSize(999, 1000) << 0;
  }
  void jpegCompressedInStripsIsOnePicture() {
    QFETCH(QSize, size);
    QFETCH(int, strips);
    // Noise at an eighth of the size, scaled up smoothly, gives detail all over the picture
    // without the hard edges of raw noise.
    const QImage pixels = noiseImage(size.width() / 8 + 1, size.height() / 8 + 1)
                              .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto ours = FeedbackPlatform::encodeJpegInStrips(pixels, 0.9, strips);
    QVERIFY(ours);
    const QImage decoded = QImage::fromData(*ours, "JPEG");
    QCOMPARE(decoded.size(), size);
    // Demands identical pixels, not similar ones, so 0.9 here has to mean the same tables as Qt's
    // quality 90, and no seam may show between strips.
    QVERIFY(decoded == QImage::fromData(encoded(pixels, "JPEG", 90), "JPEG"));
    QVERIFY(FeedbackPlatform::ImageSource::open(*ours)->thumbnail(size.width()));
  }

  void hugeClaimsNeverExhaustMemory_data() {
    QTest::addColumn<QByteArray>("bytes");
    // At four bytes a pixel the claimed sizes would need 14.4 GB and 3.6 GB, while the file holds
    // the data of a 16 x 16 picture.
    QTest::newRow("JPEG claiming 60000 x 60000") << jpegClaiming(60000, 60000);
    QTest::newRow("JPEG claiming 30000 x 30000") << jpegClaiming(30000, 30000);
  }
  void hugeClaimsNeverExhaustMemory() {
    QFETCH(QByteArray, bytes);
    QVERIFY(!bytes.isEmpty());
    auto source = FeedbackPlatform::ImageSource::open(bytes);
    // Opening has to succeed, as the header can be read; the decision about the size is left to
    // thumbnail().
    QVERIFY(source);
    // Either refused or decoded small; never a full-size allocation.
    auto thumbnail = source->thumbnail(1600);
    if (thumbnail) {
      QVERIFY(std::max(thumbnail->width(), thumbnail->height()) <= 1600);
    }
  }

  // WebP, HEIC and AVIF open, turn as their files say and shrink like the other formats; what
  // goes out is a JPEG of pixels only.
  void phonePicturesDecodeUpright_data() {
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("orientation");
    // WebP has one row because phonePicture writes no orientation for it.
    QTest::newRow("webp") << QByteArray("webp") << 1;
    for (int o = 1; o <= 8; ++o) {
      QTest::newRow(qPrintable(QString("heic, orientation %1").arg(o))) << QByteArray("heic") << o;
    }
    QTest::newRow("avif, orientation 1") << QByteArray("avif") << 1;
    QTest::newRow("avif, orientation 6") << QByteArray("avif") << 6;
  }
  void phonePicturesDecodeUpright() {
    QFETCH(QByteArray, format);
    QFETCH(int, orientation);
    const QImage picture = quarters(160, 96);
    // This block says orientation 1 throughout, while the file's own boxes carry the turn being
    // tested. It also gives the file EXIF data whose absence from the outgoing JPEG can be
    // checked.
    const QByteArray exif = withExifOrientation(encode(filled(8, 8, Qt::gray), "JPEG"), 1);
    const QByteArray bytes = phonePicture(format, picture, orientation, P3::none, exif);
    QVERIFY2(!bytes.isEmpty(), "the encoder made no file");
    const auto source = FeedbackPlatform::ImageSource::open(bytes);
    QVERIFY(source);
    QCOMPARE(source->format(), format);
    if (orientation == 1) {
      // libheif's encoder writes the turned size as the stored one; decoders go by the boxes.
      QCOMPARE(source->pixelSize(), QSize(160, 96));
    }
    const QImage expected = turnedAsExifSays(picture, orientation)
                                .scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // 160 x 96 turned on its side is 96 x 160. The size has to be known from opening alone, before
    // thumbnail() decodes anything.
    QCOMPARE(source->orientedSize(), orientation >= 5 ? QSize(96, 160) : QSize(160, 96));

    const auto thumbnail = source->thumbnail(80);
    QVERIFY(thumbnail);
    QCOMPARE(thumbnail->size(), expected.size());
    for (double x : {0.25, 0.75}) {
      for (double y : {0.25, 0.75}) {
        const QPoint at(int(x * expected.width()), int(y * expected.height()));
        QVERIFY2(
            near(thumbnail->pixelColor(at), expected.pixelColor(at), 40),
            qPrintable(QString("at %1,%2: %3, not %4")
                           .arg(at.x())
                           .arg(at.y())
                           .arg(thumbnail->pixelColor(at).name(), expected.pixelColor(at).name())));
      }
    }
    const auto jpeg = FeedbackPlatform::encodeJpeg(*thumbnail, 0.9);
    QVERIFY(jpeg);
    // 0xe0 is the plain JFIF header. The loop below rejects 0xe1 to 0xef, the other application
    // segments, where EXIF data and colour profiles are stored.
    QCOMPARE(jpegMarkers(*jpeg).first(), quint8(0xe0));
    for (quint8 marker : jpegMarkers(*jpeg)) {
      QVERIFY2(marker < 0xe1 || marker > 0xef, qPrintable(QString::number(marker, 16)));
    }
    QVERIFY(!jpeg->contains("Exif"));
  }

  // A Display P3 picture, named by an ICC profile or an nclx box, goes out in sRGB.
  void phonePictureColoursGoOutInSrgb_data() {
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("profile");
    QTest::newRow("webp, ICC") << QByteArray("webp") << int(P3::icc);
    QTest::newRow("heic, ICC") << QByteArray("heic") << int(P3::icc);
    QTest::newRow("avif, ICC") << QByteArray("avif") << int(P3::icc);
    QTest::newRow("avif, nclx") << QByteArray("avif") << int(P3::nclx);
  }
  void phonePictureColoursGoOutInSrgb() {
    QFETCH(QByteArray, format);
    QFETCH(int, profile);
    const QColor stored(40, 190, 70);
    // Works out what the stored numbers look like in sRGB when they are read as Display P3.
    const QColor inSrgb = QColorSpace(QColorSpace::DisplayP3)
                              .transformationToColorSpace(QColorSpace::SRgb)
                              .map(stored);
    // Guards the test itself: if the two colours were close, a decoder that ignored the profile
    // would pass as well.
    QVERIFY2(!near(stored, inSrgb, 20), "the colour must change between the two spaces");
    const QByteArray bytes = phonePicture(format, filled(64, 64, stored), 1, P3(profile));
    QVERIFY(!bytes.isEmpty());
    const auto source = FeedbackPlatform::ImageSource::open(bytes);
    QVERIFY(source);
    const auto thumbnail = source->thumbnail(64);
    QVERIFY(thumbnail);
    const auto jpeg = FeedbackPlatform::encodeJpeg(*thumbnail, 0.95);
    QVERIFY(jpeg);
    const QColor sent = QImage::fromData(*jpeg).pixelColor(32, 32);
    QVERIFY2(near(sent, inSrgb, 8),
             qPrintable(QString("%1, not %2").arg(sent.name(), inSrgb.name())));
  }

  // A file cut short is refused, never shown with grey where its data ends.
  void brokenPhonePicturesAreRefused_data() {
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<double>("kept");
    for (const char* format : {"webp", "heic", "avif"}) {
      for (double kept : {0.33, 0.9, 0.99}) {
        QTest::newRow(qPrintable(QString("%1 cut to %2").arg(format).arg(kept)))
            << QByteArray(format) << kept;
      }
    }
  }
  void brokenPhonePicturesAreRefused() {
    QFETCH(QByteArray, format);
    QFETCH(double, kept);
    // Noise compresses badly, which makes the file large. With more than 2000 bytes even the cut
    // to 0.99 removes at least 20 of them.
    const QByteArray whole = phonePicture(format, noiseImage(256, 192));
    QVERIFY(whole.size() > 2000);
    const auto wholeSource = FeedbackPlatform::ImageSource::open(whole);
    // The whole file has to decode first, so that a refusal below can be put down to the cut.
    QVERIFY(wholeSource && wholeSource->thumbnail(256));
    const QByteArray cut = whole.left(qsizetype(whole.size() * kept));
    // The refusal may come at either step, since a cut in the headers can be noticed on opening
    // and one in the pixel data only on decoding.
    const auto source = FeedbackPlatform::ImageSource::open(cut);
    QVERIFY(!source || !source->thumbnail(256));
  }

  // Pixel memory is bounded on both sides of the limit: a WebP by its header, before any
  // decoding; a HEIF picture before libheif decodes it. The WebP squares are one colour,
  // made by `cwebp -lossless`, 5792 pixels a side just within 128 MB and 5793 just past it.
  void phonePicturesStayWithinTheAllocationLimit() {
    // At four bytes a pixel, 5792 squared needs 134189056 bytes and 5793 squared 134235396; the
    // limit of 128 MB is 134217728.
    const auto under = FeedbackPlatform::ImageSource::open(pictureFixture("webp-5792-square.webp"));
    QVERIFY(under);
    QCOMPARE(under->pixelSize(), QSize(5792, 5792));
    const auto shrunk = under->thumbnail(2048);
    QVERIFY(shrunk);
    QCOMPARE(shrunk->size(), QSize(2048, 2048));
    const auto over = FeedbackPlatform::ImageSource::open(pictureFixture("webp-5793-square.webp"));
    // The header of the larger one still opens, so its size can be read; thumbnail() is where the
    // limit applies.
    QVERIFY(over);
    QVERIFY(!over->thumbnail(2048));

    const QByteArray heic = phonePicture("heic", quarters(160, 96));
    // The picture needs 160 x 96 x 4 = 61440 bytes. A limit of exactly that passes and one byte
    // less does not, so the limit is inclusive.
    QVERIFY(FeedbackPlatform::decodeHeif(heic, 160 * 96 * 4));
    QVERIFY(!FeedbackPlatform::decodeHeif(heic, 160 * 96 * 4 - 1));
  }

  // Choosers offer what decodes, and no reader that takes other files for pictures.
  void decodedTypesAreThePictureFormats() {
    const QStringList types = FeedbackPlatform::decodedImageTypes();
    for (const char* type : {"image/png", "image/jpeg", "image/webp", "image/heic", "image/avif"}) {
      QVERIFY2(types.contains(QLatin1String(type)), type);
    }
    // TGA files have no signature at their start, so a reader for them can take unrelated bytes
    // for a picture.
    QVERIFY(!types.contains(QStringLiteral("image/x-tga")));
    QImage tga(16, 16, QImage::Format_RGB32);
    tga.fill(Qt::red);
    QVERIFY(!FeedbackPlatform::ImageSource::open(encode(tga, "TGA")));
  }

  void jpegFlattensTransparencyOnWhite() {
    QImage clear(8, 8, QImage::Format_ARGB32);
    // Qt::transparent is black with an alpha of zero, so dropping the alpha without blending would
    // give black. The bound of 245 below leaves room for JPEG loss.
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
    // Makes the widget paint its palette's window colour over its whole area, so the middle pixel
    // has a known value. The window is never shown; rendering has to work without that.
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::magenta);
    window.setPalette(palette);
    QImage image = FeedbackPlatform::renderWindow(&window);
    // The picture is in device pixels: 120 x 80 at a ratio of 1, 240 x 160 at a ratio of 2.
    QCOMPARE(image.size(), QSize(120, 80) * window.devicePixelRatioF());
    QCOMPARE(image.pixelColor(60, 40), QColor(Qt::magenta));
    QVERIFY(FeedbackPlatform::renderWindow(nullptr).isNull());
  }

  void headerLineBreaksAreRefused() {
    auto session = FeedbackPlatform::makeNetworkSession();
    std::optional<FeedbackPlatform::HttpResponse> response;
    FeedbackPlatform::HttpRequest request;
    request.url = QUrl("https://127.0.0.1:1/report");
    // Sent as it stands, the line break would end the header and start another one. "key" occurs
    // in the header's name as well as its value, so the check on the message below excludes both.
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
    // No events have run since send(), so a response at this point would mean that the callback
    // was called from inside it. Callers can therefore finish their own bookkeeping after send()
    // returns.
    QVERIFY2(!response, "the answer never arrives inside send()");
    QTRY_VERIFY_WITH_TIMEOUT(response.has_value(), 10000);
    QVERIFY(response->transportError);
    QVERIFY(!response->transportError->isEmpty());
    QCOMPARE(response->status, 0);
  }

  void hostileServersFailTheRequestOnce_data() {
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<int>("deadlineMs");
    // The first two rows get a deadline of 120 seconds, far beyond the 15 that exchange() waits.
    // They pass only if the session ends the request for another reason.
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
    // The server would pour out 256 MB if the client kept reading, so staying below 64 MB shows
    // that the client stopped on its own.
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
    // The first chunk has an extension after its size and a trailer follows the last one; both
    // have to be skipped. The pieces of 4 and 6 bytes join to the 10 bytes of the expected body.
    QTest::newRow("chunked") << QByteArray(
                                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "4;x=1\r\n{\"co\r\n6\r\nde\":1}\r\n0\r\nT: 1\r\n\r\n")
                             << 200 << QByteArray("{\"code\":1}");
    // The interim 100 answer must be passed over, since the real status comes after it. The 1.0
    // answer gives no length, so its body ends when the connection closes.
    QTest::newRow("until close, after 100 Continue")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 403 Forbidden\r\n\r\n{}") << 403
        << QByteArray("{}");
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 204
                                << QByteArray();
    QTest::newRow("a redirect is the answer, not followed")
        << QByteArray("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\n{}")
        << 302 << QByteArray("{}");
    // The length is given because the data contains zero bytes, at which a plain literal would
    // end. The same 30 appears as 1e, in hexadecimal, as the chunk size below.
    const QByteArray gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xce\x4f\x49\x55\xb2\x32\xac\x05"
        "\x00\xd9\x9f\x27\x6b\x0a\x00\x00\x00",
        30);
    QTest::newRow("gzip, chunked is decoded")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1e\r\n") +
               gzipped + "\r\n0\r\n\r\n"
        << 200 << QByteArray("{\"code\":1}");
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
    // One request in total: the redirect row would count a second if the session followed the
    // Location header to this server.
    QCOMPARE(server.requests, 1);
  }

  void answerLimit_data() {
    QTest::addColumn<QByteArray>("answer");
    const QByteArray big(2000, 'x');
    QTest::newRow("declared too large")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n") + big;
    // 7d0 is 2000 in hexadecimal. No header announces the total here, so the limit has to be
    // applied to the chunks as they are read.
    QTest::newRow("chunks add up too large")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n") + big +
               "\r\n0\r\n\r\n";
    QTest::newRow("until close, too large") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") + big;
    QTest::newRow("cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{}");
    // The chunk itself is well formed, a being 10 bytes, so the unknown coding is the one reason
    // to refuse the answer.
    QTest::newRow("an unknown coding before chunked") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: x-unknown, chunked\r\n\r\n"
        "a\r\n{\"code\":1}\r\n0\r\n\r\n");
    QTest::newRow("gzip, chunked that is not gzip") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
        "a\r\n{\"code\":1}\r\n0\r\n\r\n");
    // A line is 7 + 70 + 2 = 79 bytes, so a thousand make 79000, over the 65536 of 64 KB. The body
    // is tiny; the headers need a bound of their own.
    QTest::newRow("headers over 64 KB")
        << QByteArray("HTTP/1.1 200 OK\r\n") +
               QByteArray(70, 'x').prepend("X-Pad: ").append("\r\n").repeated(1000) +
               "Content-Length: 2\r\n\r\n{}";
  }
  void answerLimit() {
    QFETCH(QByteArray, answer);
    HostileServer server(HostileServer::Behaviour::raw, answer);
    FeedbackPlatform::HttpRequest request = post(server.url("/report"));
    // The bodies of 2000 bytes exceed this limit. The other rows declare 20 bytes or fewer, so
    // they have to fail for the fault their name gives.
    request.maxAnswerBytes = 1000;
    auto response = exchange(request);
    QVERIFY(response);
    QVERIFY2(response->transportError, "an answer over the limit or cut short is no answer");
    QVERIFY(response->body.isEmpty());
  }

  void everyRequestHasItsOwnConnection() {
    // A connection is never reused, so the session never re-sends a request on one that died.
    HostileServer server(HostileServer::Behaviour::keepAlive);
    // One session serves all three requests, and each waits for the answer before it. An open,
    // idle connection is then at hand every time, and the count of three shows that it is not
    // used.
    auto session = FeedbackPlatform::makeNetworkSession();
    int answered = 0;
    for (int i = 0; i < 3; ++i) {
      std::optional<FeedbackPlatform::HttpResponse> response;
      session->send(post(server.url("/report")),
                    [&](FeedbackPlatform::HttpResponse r) { response = r; });
      QTRY_VERIFY_WITH_TIMEOUT(response.has_value(), 10000);
      answered += response->status == 200 ? 1 : 0;
    }
    QCOMPARE(answered, 3);
    QCOMPARE(server.connections, 3);
  }

  void refusedPortCouldNotConnect() {
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/report").arg(closed.serverPort()));
    // Listening first and closing again yields a port that was free a moment ago, so that nothing
    // answers there.
    closed.close();
    auto response = exchange(post(url));
    QVERIFY(response && response->transportError);
    // The wording sets a failed connection apart from one that opened and then broke.
    QVERIFY2(response->transportError->contains("could not connect"),
             qPrintable(*response->transportError));
  }

  void certificateNamesTheHostInItsAltNames_data() {
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QString>("altNames");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trusted");
    const QString both = QStringLiteral("DNS:localhost,IP:127.0.0.1");
    QTest::newRow("name in the alt names") << "localhost" << both << "localhost" << true;
    QTest::newRow("address in the alt names") << "localhost" << both << "127.0.0.1" << true;
    // The certificate's common name matches the host in the three rows expected to fail, so a
    // client that fell back to it would connect.
    QTest::newRow("name only in the common name")
        << "localhost" << QStringLiteral("DNS:other.test") << "localhost" << false;
    QTest::newRow("no alt names, the common name matches")
        << "localhost" << QStringLiteral("none") << "localhost" << false;
    QTest::newRow("address only in the common name")
        << "127.0.0.1" << QStringLiteral("DNS:localhost") << "127.0.0.1" << false;
  }
  void certificateNamesTheHostInItsAltNames() {
    QFETCH(QString, commonName);
    QFETCH(QString, altNames);
    QFETCH(QString, host);
    QFETCH(bool, trusted);
    LocalService service({"--common-name", commonName, "--alt-names", altNames});
    QVERIFY(service.started());
    // Points the session at the service's own authority, so that the name is the one thing left
    // that can decide the outcome.
    ScopedEnv ca("LOOMSTEAD_CA_FILE", service.caFile());
    FeedbackPlatform::HttpRequest request;
    request.url = service.url(host, "/rewards?app=names");
    auto response = exchange(request);
    QVERIFY(response);
    QCOMPARE(response->status, trusted ? 200 : 0);
    QCOMPARE(bool(response->transportError), !trusted);
    // In the refused rows the service has recorded nothing: the connection ended during the
    // handshake, before a request was sent.
    QCOMPARE(service.recordedStatuses().size(), trusted ? 1 : 0);
  }

  void tlsSessionsResumeOnFreshConnections() {
    // Each request still gets a connection of its own; only the TLS handshake is shortened.
    LocalService service;
    QVERIFY(service.started());
    ScopedEnv ca("LOOMSTEAD_CA_FILE", service.caFile());
    // The session has to outlive the loop, as it is what carries the TLS session from one
    // connection to the next.
    auto session = FeedbackPlatform::makeNetworkSession();
    for (int i = 0; i < 3; ++i) {
      std::optional<FeedbackPlatform::HttpResponse> response;
      FeedbackPlatform::HttpRequest request;
      request.url = service.url("localhost", "/rewards?app=resume");
      session->send(request, [&](FeedbackPlatform::HttpResponse r) { response = r; });
      QTRY_VERIFY_WITH_TIMEOUT(response.has_value(), 10000);
      QCOMPARE(response->status, 200);
    }
    const QList<QJsonObject> requests = service.recordedRequests();
    QCOMPARE(requests.size(), 3);
    // Three different client ports mean three connections, since each connection has a port of its
    // own.
    QSet<int> ports;
    QList<bool> resumed;
    for (const QJsonObject& request : requests) {
      ports.insert(request["client_port"].toInt());
      resumed.append(request["tls_resumed"].toBool());
    }
    QCOMPARE(ports.size(), 3);
    // The first handshake has nothing to resume and is a full one; the two after it must both be
    // shortened.
    QCOMPARE(resumed, (QList<bool>{false, true, true}));
  }

  void serversHeldToOneKeyExchangeAreReached_data() {
    QTest::addColumn<QString>("group");
    QTest::newRow("P-256") << "prime256v1";
    QTest::newRow("P-384") << "secp384r1";
    QTest::newRow("P-521") << "secp521r1";
  }
  void serversHeldToOneKeyExchangeAreReached() {
    QFETCH(QString, group);
    // The service accepts a single group, so the handshake succeeds only if the client offers that
    // one too.
    LocalService service({"--key-exchange", group});
    QVERIFY(service.started());
    ScopedEnv ca("LOOMSTEAD_CA_FILE", service.caFile());
    FeedbackPlatform::HttpRequest request;
    request.url = service.url("localhost", "/rewards?app=groups");
    auto response = exchange(request);
    QVERIFY(response);
    QVERIFY2(!response->transportError, qPrintable(response->transportError.value_or("")));
    QCOMPARE(response->status, 200);
  }

  void unknownAuthorityIsRefused() {
    LocalService service;
    QVERIFY(service.started());
    ScopedEnv ca("LOOMSTEAD_CA_FILE", "");
    FeedbackPlatform::HttpRequest request;
    request.url = service.url("localhost", "/rewards?app=unknown");
    // Unlike the other service tests this one does not name the service's authority, so the
    // certificate's issuer is unknown. The empty record below shows that the request was never
    // sent.
    auto response = exchange(request);
    QVERIFY(response && response->transportError);
    QVERIFY(service.recordedStatuses().isEmpty());
  }

  void earlyAnswerOverTlsIsSeen() {
    // The service answers 413 to a large upload as soon as its headers are in and drains the
    // rest before closing, as a front-end server does.
    QTemporaryDir plans;
    QFile file(plans.filePath("plans.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The plan applies from 1000000 bytes up. The first upload of 8388608 bytes gets the early
    // 413, while the second of 204800 stays below and is answered with 201.
    file.write(R"([{"path": "/screenshot", "plans": [{"early": true, "when_min_bytes": 1000000,
                  "status": 413, "times": -1, "linger": 1}]}])");
    // Closing writes the buffered text out before the service starts and reads the file.
    file.close();
    LocalService service({"--plans", file.fileName()});
    QVERIFY(service.started());
    ScopedEnv ca("LOOMSTEAD_CA_FILE", service.caFile());
    auto large = exchange(upload(service.url("127.0.0.1", "/screenshot"), 8 * 1024 * 1024));
    QVERIFY(large);
    // An answer that comes while the body is still being sent must be reported as an answer.
    // Treating the interrupted upload as a transport error would hide the 413 from the caller.
    QVERIFY2(!large->transportError, qPrintable(large->transportError.value_or("")));
    QCOMPARE(large->status, 413);
    auto smaller = exchange(upload(service.url("127.0.0.1", "/screenshot"), 200 * 1024));
    QVERIFY(smaller);
    QCOMPARE(smaller->status, 201);
    QCOMPARE(service.recordedStatuses(), (QList<int>{413, 201}));
  }
};

// Creates a full application object, which windowRendering needs for its QWidget.
QTEST_MAIN(PlatformTests)
#include "platform_tests.moc"
