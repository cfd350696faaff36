/*
 * Checks the way of a picture from raw bytes to a delivered report. The first group covers
 * preparation: shrinking, re-encoding, dropping metadata, applying colour profiles and refusing
 * damaged input. The next covers window snapshots, and the last two cover the upload with its
 * retry and the delivery of a report with pictures or a voice note. The fixtures come from the
 * image helpers, and a scripted session records what is sent. In the delivery tests the uploads
 * come first and the report last, because the report carries the addresses the uploads returned.
 */
#include <QColorSpace>
#include <QColorTransform>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QMimeData>
#include <QWidget>
#include <QtTest>

#include "test_environment.hpp"
#include "test_images.hpp"

using FeedbackPlatform::HttpResponse;

// Needed for the column of expected upload results in uploadRetries_data. It stays at global scope
// because it specialises a Qt template.
Q_DECLARE_METATYPE(ScreenshotUploadResult)

namespace {

const QByteArray idAnswer = R"({"id":"pic-1"})";

// Gives the address that an upload is expected to return for an id, so tests do not depend on the
// configured service address.
QString addressOf(const QString& id) {
  return Feedback::serviceBaseUrl().toString() + "/screenshot/" + id;
}

// Acts as the service for the delivery tests. Reports are accepted, a body equal to "failing" gets
// a 503 each time, and other uploads get their own byte count as id. A nine-byte body thus ends up
// at addressOf("9"), which tells the test which upload an address belongs to. Pictures used
// together must differ in encoded size. An empty "failing" makes no picture fail.
HttpResponse answerFor(const FeedbackPlatform::HttpRequest& request, const QByteArray& failing) {
  if (request.url.path().endsWith("/report")) {
    return httpAnswer(201, R"({"code":"REF-3"})");
  }
  if (request.body == failing) {
    return httpAnswer(503);
  }
  return httpAnswer(201,
                    QByteArray(R"({"id":")") + QByteArray::number(request.body.size()) + "\"}");
}

}  // namespace

class UploadTests : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnvironment> env;

 private slots:
  // Runs before each data row too, so requests recorded for one row are not counted in the next.
  void init() { env = std::make_unique<TestEnvironment>(); }
  void cleanup() { env.reset(); }

  // ---- preparation ----

  void smallJpegPassesUnchanged() {
    QByteArray jpeg = encoded(noiseImage(1200, 800), "JPEG", 40);
    QVERIFY2(jpeg.size() <= 1500000, "fixture within the byte limit");
    // Compares bytes, not just sizes: a JPEG within both limits must not lose quality to a second
    // encoding.
    QCOMPARE(Feedback::preparedScreenshot(jpeg), std::optional<QByteArray>(jpeg));
  }

  void pngIsReencodedAtItsOwnSize() {
    QByteArray png = encoded(gradientImage(1200, 800), "PNG");
    auto prepared = Feedback::preparedScreenshot(png);
    QVERIFY(prepared);
    // These two bytes start a JPEG, so a PNG went in and a JPEG came out.
    QVERIFY(prepared->startsWith("\xff\xd8"));
    QCOMPARE(decodedSize(*prepared), QSize(1200, 800));
  }

  void largePictureShrinksToTheEdgeLimit_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("maxEdge");
    QTest::addColumn<QSize>("expected");
    // The longer edge becomes 1600 and the other follows: 2000 * 1600 / 3000 = 1066.7, rounded to
    // 1067. For the portrait row the height is the longer edge, and 1000 * 1600 / 3000 gives 533.
    QTest::newRow("3000 wide screenshot") << 3000 << 2000 << 1600 << QSize(1600, 1067);
    QTest::newRow("portrait") << 1000 << 3000 << 1600 << QSize(533, 1600);
    // A limit of 10 is raised to 64, so 200 x 100 becomes 64 x 32 and not 10 x 5.
    QTest::newRow("edge limit below 64 uses 64") << 200 << 100 << 10 << QSize(64, 32);
  }
  void largePictureShrinksToTheEdgeLimit() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, maxEdge);
    QFETCH(QSize, expected);
    auto prepared = Feedback::preparedScreenshot(encoded(gradientImage(width, height), "PNG"),
                                                 maxEdge, std::nullopt);
    QVERIFY(prepared);
    QCOMPARE(decodedSize(*prepared), expected);
  }

  void largePicturesOfAnyFormatShrink_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("expected");
    // At four bytes a pixel this picture would take 192,000,000 bytes in memory, so it is a test
    // of reading large input as well as of shrinking it.
    QTest::newRow("8000 x 6000 RGB PNG") << gradientPng(8000, 6000, 2) << QSize(1600, 1200);
    // 5600 * 1600 / 6000 = 1493.3, hence 1493 rows.
    QTest::newRow("6000 x 5600 grey PNG") << gradientPng(6000, 5600, 0) << QSize(1600, 1493);
  }
  void largePicturesOfAnyFormatShrink() {
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, expected);
    auto prepared = Feedback::preparedScreenshot(bytes);
    QVERIFY2(prepared, "a picture the decoder reads is always prepared");
    QVERIFY(prepared->startsWith("\xff\xd8"));
    QCOMPARE(decodedSize(*prepared), expected);
    // Rows and columns land where they were: light top left, dark top right, and so on.
    const QImage shrunk = QImage::fromData(*prepared);
    const int right = shrunk.width() - 1;
    const int bottom = shrunk.height() - 1;
    // The corners of the gradient differ, so a mirrored, turned or shifted result fails. The
    // margins leave room for smoothing and JPEG rounding.
    QVERIFY(qGray(shrunk.pixel(0, 0)) > 240 && qGray(shrunk.pixel(right, bottom)) > 240);
    QVERIFY(qGray(shrunk.pixel(right, 0)) < 15 && qGray(shrunk.pixel(0, bottom)) < 15);
    // Halfway down the left edge the gradient is midway between light and dark, which catches rows
    // that are dropped or repeated even when the corners are right.
    QVERIFY(std::abs(qGray(shrunk.pixel(0, bottom / 2)) - 128) < 12);
  }

  void fiveAttemptsEndAtTheSmallestResult() {
    // Noise never fits 16,000 bytes: 1600, 1200, 900, 675 and 506 pixels are all tried and the
    // smallest result, the last one, is returned although it is still too large.
    // Coarse noise survives the smoothing of every downscale.
    QImage coarse =
        noiseImage(500, 333).scaled(3000, 2000, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    auto prepared = Feedback::preparedScreenshot(encoded(coarse, "PNG"), std::nullopt, 16000);
    QVERIFY(prepared);
    // The byte limit is a goal, not a promise: when no attempt fits, a picture is still returned,
    // and callers must not rely on its size.
    QVERIFY(prepared->size() > 16000);
    // Each attempt uses three quarters of the edge before it. The fifth is 675 * 0.75 = 506.25, so
    // 506, and the height follows as 506 * 2 / 3 = 337.3, so 337.
    QCOMPARE(decodedSize(*prepared), QSize(506, 337));
  }

  void byteLimitBelow16000Uses16000() {
    QImage small = gradientImage(300, 200);
    auto prepared = Feedback::preparedScreenshot(encoded(small, "PNG"), std::nullopt, 1000);
    QVERIFY(prepared);
    // More than 1000 bytes shows that the requested limit was not applied as given; at most 16,000
    // shows the one that was.
    QVERIFY(prepared->size() > 1000 && prepared->size() <= 16000);
    // Equal to a plain encoding at quality 0.8 and full size, so the first attempt fitted and no
    // shrinking took place.
    QCOMPARE(prepared, FeedbackPlatform::encodeJpeg(small, 0.8));
  }

  void badInputIsRefused_data() {
    QTest::addColumn<QByteArray>("bytes");
    QByteArray png = encoded(gradientImage(640, 480), "PNG");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not an image") << QByteArray("hello, this is text");
    // 900 million pixels would need about 3.6 GB at four bytes each, so the picture has to be
    // turned down instead of decoded.
    QTest::newRow("30000 x 30000 PNG") << hugePng(30000, 30000);
    // The signature and the header chunk of a PNG take 33 bytes, so 40 bytes still give a size but
    // no pixel data. Knowing the size must not be enough.
    QTest::newRow("PNG header only") << png.left(40);
    // Cut to a third: what a decoder makes of the rest is grey, never the picture.
    const QByteArray photo = encoded(noiseImage(3000, 2000), "JPEG", 90);
    const QByteArray small = encoded(noiseImage(640, 480), "JPEG", 80);
    const QByteArray screen = encoded(noiseImage(1600, 1000), "PNG");
    QTest::newRow("large JPEG cut to a third") << photo.left(photo.size() / 3);
    QTest::newRow("small JPEG cut to a third") << small.left(small.size() / 3);
    QTest::newRow("PNG cut to a third") << screen.left(screen.size() / 3);
    const QByteArray cmyk = cmykJpeg(1600, 1200, "print");
    QTest::newRow("CMYK JPEG cut to a third") << cmyk.left(cmyk.size() / 3);
    // Just the last 5000 bytes are missing, so most rows can be read before the loss shows. The
    // picture is also too large to hold under the decoder's limit, so reading it row by row has to
    // notice the loss too.
    QTest::newRow("8000 x 8000 PNG cut short") << gradientPng(8000, 8000, 2).chopped(5000);
  }
  void badInputIsRefused() {
    QFETCH(QByteArray, bytes);
    QVERIFY(!Feedback::preparedScreenshot(bytes));
    // Both entry points must refuse, or a damaged picture could be picked for a report and fail
    // only at upload.
    QVERIFY(!Feedback::pictureForReport(bytes));
  }

  void jpegRefusedOnlyForLostPixels_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    // libjpeg warns about each of these; only the last leaves pixels undecoded.
    const QByteArray clean = encoded(noiseImage(640, 480), "JPEG", 80);
    // The fixtures below cut at byte 20, which is right only if the file starts with the two-byte
    // start marker and an 18-byte JFIF segment.
    QVERIFY2(jpegMarkers(clean).first() == 0xe0, "the JFIF header comes first");
    auto afterJfif = [&](const QByteArray& bytes) {
      return clean.left(20) + bytes + clean.mid(20);
    };
    QByteArray laterJfif = clean;
    // Byte 11 is the major revision: two bytes of start marker, two of segment marker, two of
    // length and the five of "JFIF" with its zero come before it.
    laterJfif[11] = char(3);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    const QByteArray adobe("Adobe\0\x64\0\0\0\0\x07", 12);  // unknown colour transform 7
    // ICC pieces are numbered from 1, so a piece numbered 0 is invalid. Losing the profile costs
    // no pixels, and the picture is still accepted.
    const QByteArray iccNumberedZero("ICC_PROFILE\0\0\x01profile", 21);
    const qsizetype scan = clean.indexOf("\xff\xda");
    // Halfway through the compressed data, so that about half of the picture lies after the marker
    // inserted below.
    const qsizetype middle = scan + (clean.size() - scan) / 2;
    QTest::newRow("padding between segments") << afterJfif(QByteArray(5, '\0')) << true;
    QTest::newRow("unknown JFIF revision") << laterJfif << true;
    // Puts the Adobe segment in place of the JFIF one, by leaving out bytes 2 to 19, instead of
    // adding it behind.
    QTest::newRow("unknown Adobe transform")  // read as YCbCr when no JFIF header says so
        << clean.left(2) + jpegSegment(0xee, adobe) + clean.mid(20) << true;
    QTest::newRow("bad ICC marker") << afterJfif(jpegSegment(0xe2, iccNumberedZero)) << true;
    QTest::newRow("bytes after the image") << clean + QByteArray(300, '\x55') << true;
    // A restart marker in the middle of the scan ends the data the decoder was reading, so pixels
    // are lost and the picture must be refused.
    QTest::newRow("marker inside the scan")
        << clean.left(middle) + "\xff\xd0" + clean.mid(middle) << false;
  }
  void jpegRefusedOnlyForLostPixels() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    const auto prepared = Feedback::preparedScreenshot(bytes);
    QCOMPARE(bool(prepared), accepted);
    QCOMPARE(bool(Feedback::pictureForReport(bytes)), accepted);
    if (accepted) {
      // Decoded to its last row: the bottom is the clean file's, not grey.
      const QImage sent = QImage::fromData(*prepared);
      const QImage expected = QImage::fromData(encoded(noiseImage(640, 480), "JPEG", 80));
      QCOMPARE(sent.size(), expected.size());
      qint64 difference = 0;
      // Compares row 479, the last of 480, and limits the mean difference instead of each pixel's,
      // so small decoding differences do not fail the test.
      for (int x = 0; x < sent.width(); ++x) {
        difference += std::abs(qGray(sent.pixel(x, 479)) - qGray(expected.pixel(x, 479)));
      }
      QVERIFY2(difference / sent.width() < 16, qPrintable(QString::number(difference)));
    }
  }

  void uploadedPicturesCarryPixelsOnly_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");           // the largest the sent picture may be
    QTest::addColumn<QByteArray>("expected");  // the exact bytes when passed through
    // What a camera and an editor leave in a file: EXIF with GPS and make, XMP, IPTC, a comment.
    const QByteArray metadata =
        jpegSegment(0xe1, QByteArray("Exif\0\0MM\0\x2a\0\0\0\x08\0\0 GPS 52.52N Make Lumix", 39)) +
        jpegSegment(0xe1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta>GPS 52.52N</x:xmpmeta>") +
        jpegSegment(0xed, "Photoshop 3.0\08BIM IPTC by Jane Roe") +
        jpegSegment(0xfe, "secret comment");
    // Inserts the metadata after the JFIF header, where it comes before the tables and the scan.
    auto dressed = [&](const QByteArray& jpeg) { return jpeg.left(20) + metadata + jpeg.mid(20); };
    const QByteArray small = encoded(noiseImage(640, 480), "JPEG", 80);
    QVERIFY2(jpegMarkers(small).first() == 0xe0, "the metadata goes after the JFIF header");
    // The expected bytes are the picture before it was dressed, so the metadata must be cut out
    // without encoding the pixels again.
    QTest::newRow("small JPEG, passed through") << dressed(small) << QSize(640, 480) << small;
    // The size is an upper bound, not the exact result: 2000 * 2048 / 3000 gives 1365.
    QTest::newRow("large JPEG") << dressed(encoded(noiseImage(3000, 2000), "JPEG", 90))
                                << QSize(2048, 1365) << QByteArray();
    // The tag is dropped with the other metadata, so the turn has to be made in the pixels. A 640
    // x 480 picture must come out upright.
    QTest::newRow("small JPEG turned by EXIF")
        << withExifOrientation(dressed(small), 6) << QSize(480, 640) << QByteArray();
    QTest::newRow("CMYK JPEG with a comment")
        << cmykJpeg(800, 600, "secret comment") << QSize(800, 600) << QByteArray();
    for (QSize size : {QSize(400, 300), QSize(3000, 2000)}) {
      QImage screen = gradientImage(size.width(), size.height());
      screen.setText("Author", "Jane Roe");
      screen.setText("Comment", "secret comment");
      screen.setText("XML:com.adobe.xmp", "<x:xmpmeta>GPS 52.52N</x:xmpmeta>");
      QTest::newRow(qPrintable(QString("%1-pixel PNG with text").arg(size.width())))
          << encoded(screen, "PNG") << (size.width() > 2048 ? QSize(2048, 1365) : size)
          << QByteArray();
    }
  }
  void uploadedPicturesCarryPixelsOnly() {
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);
    QFETCH(QByteArray, expected);
    auto prepared = Feedback::preparedScreenshot(bytes);
    QVERIFY(prepared);
    const QSize sent = decodedSize(*prepared);
    // The last condition compares landscape with portrait: a picture that lost its EXIF tag
    // without being turned would be within reach of the size limits but fail here.
    QVERIFY2(sent.width() <= size.width() && sent.height() <= size.height() &&
                 (sent.width() > sent.height()) == (size.width() > size.height()),
             "shrunk as needed, turned as EXIF said");
    for (quint8 marker : jpegMarkers(*prepared)) {
      // APP14 says how to read the colours; every other APPn above APP0 is metadata.
      QVERIFY2(marker < 0xe1 || marker > 0xef || marker == 0xee,
               qPrintable(QString::number(marker, 16)));
      QVERIFY2(marker != 0xfe, "no comment");
    }
    // Whole phrases: three bytes such as "GPS" turn up by chance in half a megabyte of scan data.
    for (const char* word : {"GPS 52.52N", "Make Lumix", "Jane Roe", "secret comment"}) {
      QVERIFY2(!prepared->contains(word), word);
    }
    // Filled in for the pass-through row alone; re-encoded pictures have no fixed bytes to compare
    // with.
    if (!expected.isEmpty()) {
      QCOMPARE(*prepared, expected);
    }
  }

  void colourProfilesAreAppliedBeforeEncoding_data() {
    // The named colour space travels as an int and is cast back in the test, so it needs no
    // metatype of its own.
    QTest::addColumn<int>("space");
    QTest::addColumn<QSize>("size");
    for (auto space : {QColorSpace::AdobeRgb, QColorSpace::DisplayP3}) {
      // One size fits the edge limit and the other must shrink, so the profile is checked both
      // with and without scaling.
      for (QSize size : {QSize(640, 480), QSize(3000, 2000)}) {
        QTest::newRow(qPrintable(QString("%1 %2").arg(int(space)).arg(size.width())))
            << int(space) << size;
      }
    }
  }
  void colourProfilesAreAppliedBeforeEncoding() {
    QFETCH(int, space);
    QFETCH(QSize, size);
    const QColorSpace profile(static_cast<QColorSpace::NamedColorSpace>(space));
    const QColor stored(60, 170, 90);
    QImage photo(size, QImage::Format_RGB32);
    photo.fill(stored);
    photo.setColorSpace(profile);
    const QByteArray jpeg = encoded(photo, "JPEG", 95);
    // Guards the fixture: if the writer had left the profile out, the checks below would be
    // measuring something else.
    QVERIFY2(QImage::fromData(jpeg).colorSpace() == profile, "the fixture carries its profile");
    const QColor want = profile.transformationToColorSpace(QColorSpace::SRgb).map(stored);
    // Red and green together must move by more than 10, while the check at the end lets each be
    // off by 4, so 8 together. A picture whose profile was dropped without converting the colours
    // therefore cannot pass.
    QVERIFY(std::abs(want.green() - stored.green()) + std::abs(want.red() - stored.red()) > 10);

    auto prepared = Feedback::preparedScreenshot(jpeg);
    QVERIFY(prepared);
    const QImage sent = QImage::fromData(*prepared);
    // No profile at all is fine, since such a picture is read as sRGB.
    QVERIFY2(!sent.colorSpace().isValid() || sent.colorSpace() == QColorSpace(QColorSpace::SRgb),
             "the picture goes out in sRGB");
    // The picture is one solid colour, so a single pixel in the middle speaks for all of it.
    const QColor got = sent.pixelColor(sent.width() / 2, sent.height() / 2);
    for (auto [a, b] : {std::pair{got.red(), want.red()},
                        {got.green(), want.green()},
                        {got.blue(), want.blue()}}) {
      QVERIFY2(std::abs(a - b) <= 4,
               qPrintable(QString("%1 against %2").arg(got.name(), want.name())));
    }
  }

  void aPngTooLargeToHoldKeepsItsProfile() {
    const QColorSpace profile(QColorSpace::AdobeRgb);
    const QColor stored(60, 170, 90);
    const QByteArray png = solidPngWithProfile(6000, 6000, stored.rgb(), profile.iccProfile());
    // 6000 * 6000 * 4 is 144,000,000 bytes, which has to be above the decoder's limit in bytes. If
    // that limit is ever raised past it, this line fails and says that the fixture no longer
    // reaches the row-wise reading.
    QVERIFY2(qint64(6000) * 6000 * 4 > qint64(FeedbackPlatform::decodeAllocationLimitMB) << 20,
             "the picture is read a row at a time");
    const QColor want = profile.transformationToColorSpace(QColorSpace::SRgb).map(stored);
    auto prepared = Feedback::preparedScreenshot(png);
    QVERIFY(prepared);
    const QImage sent = QImage::fromData(*prepared);
    const QColor got = sent.pixelColor(sent.width() / 2, sent.height() / 2);
    QVERIFY2(std::abs(got.red() - want.red()) <= 4 && std::abs(got.green() - want.green()) <= 4 &&
                 std::abs(got.blue() - want.blue()) <= 4,
             qPrintable(QString("%1 against %2").arg(got.name(), want.name())));
  }

  void truncatedPictureNeverCrashes() {
    QByteArray jpeg = encoded(noiseImage(800, 600), "JPEG", 90);
    // Refusal and a readable picture are both accepted here; badInputIsRefused holds the stricter
    // rule for pictures cut to a third.
    for (QByteArray cut : {jpeg.left(jpeg.size() / 2), jpeg.left(600)}) {
      auto prepared = Feedback::preparedScreenshot(cut);
      if (prepared) {
        QVERIFY2(!QImage::fromData(*prepared).isNull(), "whatever comes out is a picture");
      }
    }
  }

  void pictureForReportCapsAt2048() {
    auto picture = Feedback::pictureForReport(encoded(gradientImage(4096, 1024), "PNG"));
    QVERIFY(picture);
    // The longer edge is halved from 4096 to 2048 and the other follows, 1024 to 512. This cap is
    // above the 1600 used when preparing an upload, so an upload may shrink the picture again.
    QCOMPARE(decodedSize(*picture), QSize(2048, 512));
  }

  void pictureForReportAppliesOrientation() {
    // EXIF orientation 6 (rotate 90 clockwise) written by Qt's JPEG writer via transformation.
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    QVERIFY(writer.write(gradientImage(400, 200)));
    auto picture = Feedback::pictureForReport(jpeg);
    QVERIFY(picture);
    // Width and height are swapped against the 400 x 200 original, which shows that the turn was
    // applied.
    QCOMPARE(decodedSize(*picture), QSize(200, 400));
    // Qt's writer turns the pixels themselves; a camera writes the tag.
    picture = Feedback::pictureForReport(
        withExifOrientation(encoded(gradientImage(400, 200), "JPEG"), 6));
    QVERIFY(picture);
    QCOMPARE(decodedSize(*picture), QSize(200, 400));
  }

  void pasteboardPrefersCopiedFiles() {
    QString file = env->dir.filePath("copied.png");
    QVERIFY(gradientImage(300, 100).save(file));
    QMimeData mime;
    // The first file does not exist and must be passed over, not end the search.
    mime.setUrls(
        {QUrl::fromLocalFile(env->dir.filePath("missing.png")), QUrl::fromLocalFile(file)});
    mime.setData("image/png", encoded(gradientImage(50, 50), "PNG"));
    auto picture = Feedback::pictureData(&mime);
    QVERIFY(picture);
    // The sizes serve as labels: 300 x 100 is the file, 50 x 50 the image data on the same
    // pasteboard.
    QCOMPARE(decodedSize(*picture), QSize(300, 100));

    QMimeData dataOnly;
    // The PNG entry cannot be decoded, so the JPEG beside it has to be tried next.
    dataOnly.setData("image/png", QByteArray("not a png"));
    dataOnly.setData("image/jpeg", encoded(gradientImage(60, 40), "JPEG"));
    picture = Feedback::pictureData(&dataOnly);
    QVERIFY(picture);
    QCOMPARE(decodedSize(*picture), QSize(60, 40));

    // Carries a decoded image and no encoded bytes, so pictureData must encode one itself.
    QMimeData imageOnly;
    imageOnly.setImageData(gradientImage(70, 30));
    picture = Feedback::pictureData(&imageOnly);
    QVERIFY(picture);
    QCOMPARE(decodedSize(*picture), QSize(70, 30));

    QMimeData text;
    text.setText("words");
    QVERIFY(!Feedback::pictureData(&text));
  }

  void blankSnapshots_data() {
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<bool>("blank");
    QImage white(640, 480, QImage::Format_RGB32);
    white.fill(Qt::white);
    QImage nearlyWhite = white;
    // The upper half becomes 253 and the lower half 255. That spread of 2 is within a tolerance of
    // 3 and beyond a tolerance of 1, so one image serves both rows.
    nearlyWhite.fill(qRgb(253, 253, 253));
    for (int y = 240; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        nearlyWhite.setPixel(x, y, qRgb(255, 255, 255));
      }
    }
    QTest::newRow("uniform") << white << 3 << true;
    QTest::newRow("within tolerance") << nearlyWhite << 3 << true;
    QTest::newRow("beyond tolerance") << nearlyWhite << 1 << false;
    QTest::newRow("content") << gradientImage(640, 480) << 3 << false;
  }
  void blankSnapshots() {
    QFETCH(QImage, image);
    QFETCH(int, tolerance);
    QFETCH(bool, blank);
    QCOMPARE(Feedback::snapshotIsBlank(image, tolerance), blank);
  }

  // ---- capture ----

  void windowSnapshotIsJpegOfTheContents() {
    QWidget window;
    window.resize(200, 120);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(0, 0, 255));
    window.setPalette(palette);
    // The window has not been shown, so the capture has to render the widget itself and cannot
    // rely on what is on the screen.
    auto jpeg = Feedback::captureWindowSnapshot(&window);
    QVERIFY(jpeg);
    QVERIFY(jpeg->startsWith("\xff\xd8"));
    QImage image = QImage::fromData(*jpeg);
    // The snapshot is in device pixels, so the window size is multiplied by the scale of the
    // screen.
    QCOMPARE(image.size(), QSize(200, 120) * window.devicePixelRatioF());
    QVERIFY(image.pixelColor(100, 60).blue() > 230);
  }

  void snapshotPrefersTheProvider() {
    // A PNG on purpose: the provider's bytes must come back unchanged, not as a JPEG.
    QByteArray page = encoded(gradientImage(30, 20), "PNG");
    Feedback::setSnapshotProvider([page] {
      QPromise<std::optional<QByteArray>> promise;
      promise.start();
      promise.addResult(page);
      promise.finish();
      return promise.future();
    });
    // The outer optional belongs to awaitResult, the inner one to the snapshot, which may be
    // missing.
    QCOMPARE(awaitResult(Feedback::captureSnapshot()),
             std::optional<std::optional<QByteArray>>(page));
  }

  void snapshotFallsBackToTheKeyWindow() {
    Feedback::setSnapshotProvider([] {
      QPromise<std::optional<QByteArray>> promise;
      promise.start();
      promise.addResult(std::nullopt);
      promise.finish();
      return promise.future();
    });
    // Must run before the window below is shown, because an active window would supply a picture.
    auto none = awaitResult(Feedback::captureSnapshot());
    QVERIFY(none);
    QVERIFY2(!*none, "no provider picture and no key window: no snapshot");

    QWidget window;
    window.resize(160, 100);
    window.show();
    window.activateWindow();
    // The fallback needs an active window, which some platform plugins cannot give; the rest is
    // then skipped and not failed.
    if (!QTest::qWaitForWindowActive(&window)) {
      QSKIP("the platform plugin does not activate windows");
    }
    auto captured = awaitResult(Feedback::captureSnapshot());
    QVERIFY(captured && *captured);
    QCOMPARE(QImage::fromData(**captured).size(), QSize(160, 100) * window.devicePixelRatioF());
  }

  // ---- upload ----

  void uploadRequest() {
    QByteArray jpeg = encoded(gradientImage(100, 80), "JPEG");
    env->session->script({httpAnswer(201, idAnswer)});
    auto result = awaitResult(Feedback::uploadScreenshotResult(jpeg, "image/jpeg"));
    QVERIFY(result);
    QCOMPARE(*result, ScreenshotUploadResult(addressOf("pic-1")));
    QCOMPARE(env->session->requests.size(), 1);
    const auto& request = env->session->requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.url, Feedback::screenshotEndpoint());
    QCOMPARE(request.timeoutMs, 45000);
    // A small JPEG passes preparation unchanged, so the body can be compared with the input byte
    // for byte.
    QCOMPARE(request.body, jpeg);
    QCOMPARE(env->session->header(0, "Content-Type"), QByteArray("image/jpeg"));
    QCOMPARE(env->session->header(0, "X-App"), QByteArray("app-one"));
    QCOMPARE(env->session->header(0, "X-Purpose"), QByteArray("debug"));
    QCOMPARE(env->session->header(0, "X-App-Version"), QByteArray("2.4 (2410)"));
    QVERIFY2(!env->session->hasHeader(0, "x-fb-key"), "uploads never carry the ingest key");
    QVERIFY(!env->session->hasHeader(0, "Authorization"));
  }

  void uploadRetries_data() {
    QTest::addColumn<QList<int>>("statuses");  // 0: transport error; 2000: 200 without id
    QTest::addColumn<ScreenshotUploadResult>("expected");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("paused");
    QTest::newRow("503 then 201") << QList<int>{503, 201}
                                  << ScreenshotUploadResult(addressOf("pic-1")) << 2 << true;
    // Two requests for two failures: there is one retry and no more, and the second error is the
    // one reported.
    QTest::newRow("two 503s") << QList<int>{503, 503}
                              << ScreenshotUploadResult(ScreenshotUploadError::http(503)) << 2
                              << true;
    // A 404 would not change on a second try, so there is neither a pause nor another request.
    QTest::newRow("404 at once") << QList<int>{404}
                                 << ScreenshotUploadResult(ScreenshotUploadError::http(404)) << 1
                                 << false;
    QTest::newRow("429 then 201") << QList<int>{429, 201}
                                  << ScreenshotUploadResult(addressOf("pic-1")) << 2 << true;
    QTest::newRow("transport twice")
        << QList<int>{0, 0} << ScreenshotUploadResult(ScreenshotUploadError::transport("offline"))
        << 2 << true;
    QTest::newRow("200 without id is retried")
        << QList<int>{2000, 2000} << ScreenshotUploadResult(ScreenshotUploadError::badResponse())
        << 2 << true;
  }
  void uploadRetries() {
    QFETCH(QList<int>, statuses);
    QFETCH(ScreenshotUploadResult, expected);
    QFETCH(int, requests);
    QFETCH(bool, paused);
    std::deque<HttpResponse> script;
    for (int status : statuses) {
      if (status == 0) {
        script.push_back({QString("offline"), 0, {}});
      } else if (status == 2000) {
        // An empty id counts as none. It would otherwise give an address that leads to no picture.
        script.push_back(httpAnswer(200, R"({"id":""})"));
      } else {
        script.push_back(httpAnswer(status, status < 300 ? idAnswer : QByteArray()));
      }
    }
    env->session->script(script);
    QElapsedTimer timer;
    timer.start();
    auto result = awaitResult(
        Feedback::uploadScreenshotResult(encoded(gradientImage(64, 64), "JPEG"), "image/jpeg"));
    QVERIFY(result);
    QCOMPARE(*result, expected);
    QCOMPARE(env->session->requests.size(), requests);
    if (paused) {
      // The bound is a little under 0.7 seconds to allow for a timer that fires early.
      QVERIFY2(timer.elapsed() >= 650, "the retry waits 0.7 seconds");
    }
  }

  void tooLargeBringsTheSmallerCopyAtOnce() {
    env->session->script({httpAnswer(413), httpAnswer(201, idAnswer)});
    QByteArray png = encoded(gradientImage(2400, 1200), "PNG");
    auto result = awaitResult(Feedback::uploadScreenshotResult(png, "image/png"));
    QVERIFY(result);
    QCOMPARE(*result, ScreenshotUploadResult(addressOf("pic-1")));
    QCOMPARE(env->session->requests.size(), 2);
    // The first upload is already reduced, from 2400 x 1200 to 1600 x 800. After the 413 the
    // second uses half that edge, since the same bytes would be turned down again.
    QCOMPARE(decodedSize(env->session->requests[0].body), QSize(1600, 800));
    QCOMPARE(decodedSize(env->session->requests[1].body), QSize(800, 400));
    // The caller said PNG, but the prepared bytes are a JPEG and the header must follow them.
    QCOMPARE(env->session->header(1, "Content-Type"), QByteArray("image/jpeg"));
  }

  void notAnImageIsSentAsGiven() {
    env->session->script({httpAnswer(201, idAnswer)});
    auto result = awaitResult(Feedback::uploadScreenshotResult("raw bytes", "application/x-raw"));
    QVERIFY(result);
    // The type does not claim an image, so bytes that cannot be prepared go out as they are. Under
    // an image type they are held back, as the next test shows.
    QCOMPARE(env->session->requests.first().body, QByteArray("raw bytes"));
    QCOMPARE(env->session->header(0, "Content-Type"), QByteArray("application/x-raw"));
  }

  void unpreparedPicturesAreNeverSentUnderAnImageType_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("contentType");
    QTest::newRow("PNG header only, called a JPEG")
        << encoded(gradientImage(640, 480), "PNG").left(40) << "image/jpeg";
    QTest::newRow("text, called a PNG") << QByteArray("hello, this is text") << "image/png";
  }
  void unpreparedPicturesAreNeverSentUnderAnImageType() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, contentType);
    // A good answer is waiting, so an upload that did go out would succeed and be caught by the
    // checks below.
    env->session->script({httpAnswer(201, idAnswer)});
    auto result = awaitResult(Feedback::uploadScreenshotResult(bytes, contentType));
    QVERIFY(result);
    QVERIFY2(std::holds_alternative<ScreenshotUploadError>(*result),
             "a picture that cannot be prepared is not uploaded");
    QVERIFY2(env->session->requests.isEmpty(), "nothing is sent under a type it is not");
  }

  void reportWithAnUnpreparedPictureCarriesTheNote() {
    env->session->answerWith([](const auto& request) { return answerFor(request, {}); });
    QByteArray broken = encoded(gradientImage(640, 480), "PNG").left(40);
    auto result = awaitResult(Feedback::deliverOutcome(FeedbackIntent::bug, "m", "", QList{broken},
                                                       std::nullopt, std::nullopt));
    QVERIFY(result);
    QCOMPARE(result->outcome, SendOutcome::sent("REF-3"));
    // The failure is told twice: a note for the user and, in the report's bundle, the reason for
    // whoever reads it. The words are still sent.
    QCOMPARE(result->screenshotNote, std::optional<QString>(Feedback::screenshotNotAttachedNote));
    // The single request is the report; the picture was refused before any upload.
    QCOMPARE(env->session->requests.size(), 1);
    QJsonObject bundle = jsonOf(env->session->requests.last().body).value("bundle").toObject();
    QCOMPARE(bundle.value("screenshot_upload").toString(),
             QString("failed: the picture could not be prepared"));
  }

  void missingKeysUploadNothing_data() {
    QTest::addColumn<QString>("appKey");
    QTest::addColumn<QString>("ingestKey");
    QTest::newRow("no ingest key") << "app-one"
                                   << "";
    QTest::newRow("no app key") << ""
                                << "ingest-secret-key";
  }
  void missingKeysUploadNothing() {
    QFETCH(QString, appKey);
    QFETCH(QString, ingestKey);
    Feedback::setAppKey(appKey);
    Feedback::setIngestKey(ingestKey);
    // The session would accept everything, so the failure can come from the missing key alone.
    env->session->answerWith([](const auto& request) { return answerFor(request, {}); });
    QList<QByteArray> pictures{encoded(gradientImage(100, 100), "JPEG"),
                               encoded(gradientImage(200, 100), "JPEG")};
    auto result = awaitResult(Feedback::deliverOutcome(FeedbackIntent::bug, "m", "", pictures,
                                                       std::nullopt, std::nullopt));
    QVERIFY(result);
    QCOMPARE(result->outcome, SendOutcome::failed());
    // Uploads do not carry the ingest key, so without a check up front the first row would upload
    // both pictures for a report that cannot be sent.
    QVERIFY2(env->session->requests.isEmpty(), "a report that must fail uploads no picture");
    QVERIFY(env->outboxFiles().isEmpty());
  }

  void notConfiguredSendsNothing() {
    Feedback::setAppKey("");
    auto result = awaitResult(Feedback::uploadScreenshotResult("x", "image/png"));
    QVERIFY(result);
    QCOMPARE(*result, ScreenshotUploadResult(ScreenshotUploadError::notConfigured()));
    QVERIFY(env->session->requests.isEmpty());
    // This call gives just an address or nothing; the reason for a failure is available from
    // uploadScreenshotResult.
    auto address = awaitResult(Feedback::uploadScreenshot("x"));
    QVERIFY(address && !*address);
  }

  void errorTexts_data() {
    QTest::addColumn<ScreenshotUploadError>("error");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<bool>("retryable");
    using E = ScreenshotUploadError;
    QTest::newRow("503") << E::http(503) << "HTTP 503" << true;
    QTest::newRow("500") << E::http(500) << "HTTP 500" << true;
    // The rows for 499 and 500 mark the border: server errors may be tried again, while of the 4xx
    // codes listed just 408, 413 and 429 may.
    QTest::newRow("499") << E::http(499) << "HTTP 499" << false;
    QTest::newRow("408") << E::http(408) << "HTTP 408" << true;
    QTest::newRow("413") << E::http(413) << "HTTP 413" << true;
    QTest::newRow("429") << E::http(429) << "HTTP 429" << true;
    QTest::newRow("404") << E::http(404) << "HTTP 404" << false;
    QTest::newRow("transport") << E::transport("timed out") << "network error (timed out)" << true;
    QTest::newRow("not configured") << E::notConfigured() << "Feedback.appKey is not set" << false;
    QTest::newRow("bad response") << E::badResponse() << "the hub answered without a screenshot id"
                                  << true;
  }
  void errorTexts() {
    QFETCH(ScreenshotUploadError, error);
    QFETCH(QString, summary);
    QFETCH(bool, retryable);
    QCOMPARE(error.summary(), summary);
    QCOMPARE(error.retryable(), retryable);
  }

  // ---- delivery ----

  void threePicturesOneFailingTwice() {
    // The widths differ so that the encoded sizes do, because answerFor uses the size as the id.
    QByteArray a = encoded(gradientImage(100, 100), "JPEG");
    QByteArray b = encoded(gradientImage(200, 100), "JPEG");
    QByteArray c = encoded(gradientImage(300, 100), "JPEG");
    env->session->answerWith([b](const auto& request) { return answerFor(request, b); });
    auto result = awaitResult(Feedback::deliverOutcome(FeedbackIntent::bug, "m", "", QList{a, b, c},
                                                       std::nullopt, std::nullopt));
    QVERIFY(result);
    QCOMPARE(result->outcome, SendOutcome::sent("REF-3"));
    QCOMPARE(result->screenshotNote,
             std::optional<QString>(
                 "1 of 3 pictures didn't upload; your words and the rest were sent."));
    int postsOfB = 0;
    QByteArray reportBody;
    for (const auto& request : env->session->requests) {
      // Counts by content, because uploads run together and their order among the requests is not
      // fixed.
      postsOfB += request.body == b ? 1 : 0;
      if (request.url.path().endsWith("/report")) {
        reportBody = request.body;
      }
    }
    QCOMPARE(postsOfB, 2);
    QJsonObject report = jsonOf(reportBody);
    // The failed picture leaves no gap in the list: the first and the third address stand side by
    // side, in the order the pictures were given.
    QString first = addressOf(QString::number(a.size()));
    QString third = addressOf(QString::number(c.size()));
    QCOMPARE(report.value("screenshot_url").toString(), first);
    QCOMPARE(report.value("screenshot_urls").toVariant().toStringList(),
             (QStringList{first, third}));
    QJsonObject bundle = report.value("bundle").toObject();
    // Counts the pictures the user chose, not the two that arrived, so a reader can tell that one
    // is missing.
    QCOMPARE(bundle.value("screenshot_count").toInt(), 3);
    QCOMPARE(bundle.value("screenshot_upload").toString(), QString("failed: 1 of 3: HTTP 503"));
  }

  void uploadsRunTogetherAndKeepPictureOrder() {
    QList<QByteArray> pictures;
    for (int width : {100, 200, 300}) {
      pictures.append(encoded(gradientImage(width, 100), "JPEG"));
    }
    env->session->answerWith([](const auto& request) { return answerFor(request, {}); });
    env->session->hold(true);
    auto future = Feedback::deliverOutcome(FeedbackIntent::idea, "m", "", pictures, std::nullopt,
                                           std::nullopt);
    QTRY_COMPARE(env->session->requests.size(), 3);  // all three before any answer
    // Must come before the release. The report is posted once the uploads are answered, and it
    // would be held too if holding were still on.
    env->session->hold(false);
    env->session->releaseHeld(true);  // answers arrive last picture first
    auto result = awaitResult(future);
    QVERIFY(result);
    QCOMPARE(result->outcome, SendOutcome::sent("REF-3"));
    QStringList expected;
    for (const QByteArray& picture : pictures) {
      expected.append(addressOf(QString::number(picture.size())));
    }
    QJsonObject report = jsonOf(env->session->requests.last().body);
    // The answers arrived in reverse, so this order can come only from the position of each
    // picture, not from the time of its answer.
    QCOMPARE(report.value("screenshot_urls").toVariant().toStringList(), expected);
  }

  void onePictureFailing() {
    QByteArray a = encoded(gradientImage(100, 100), "JPEG");
    env->session->answerWith([a](const auto& request) { return answerFor(request, a); });
    auto result = awaitResult(Feedback::deliverOutcome(
        FeedbackIntent::bug, "m", "", std::optional<QByteArray>(a), std::nullopt, std::nullopt));
    QVERIFY(result);
    QCOMPARE(result->screenshotNote, std::optional<QString>(Feedback::screenshotNotAttachedNote));
    QJsonObject report = jsonOf(env->session->requests.last().body);
    QCOMPARE(report.value("screenshot_url").toString(), QString(""));
    QVERIFY(!report.contains("screenshot_urls"));
    QJsonObject bundle = report.value("bundle").toObject();
    // The count is sent for several pictures. With a single one the field is absent, and the error
    // text has no "1 of 1" in front either.
    QVERIFY(!bundle.contains("screenshot_count"));
    QCOMPARE(bundle.value("screenshot_upload").toString(), QString("failed: HTTP 503"));
  }

  void refusedReportHasNoNote() {
    QByteArray a = encoded(gradientImage(100, 100), "JPEG");
    // The upload fails and the report is refused, so both messages are possible and the test shows
    // which one wins.
    env->session->answerWith([a](const FeedbackPlatform::HttpRequest& request) {
      if (request.url.path().endsWith("/report")) {
        return httpAnswer(403, R"({"refusal":"r","message":"Not now"})");
      }
      return answerFor(request, a);
    });
    auto result = awaitResult(Feedback::deliverOutcome(FeedbackIntent::bug, "m", "", QList{a},
                                                       std::nullopt, std::nullopt));
    QVERIFY(result);
    QCOMPARE(result->outcome, SendOutcome::refused("Not now"));
    QVERIFY2(!result->screenshotNote, "a refused report shows the refusal, not a picture note");
  }

  void voiceNotes_data() {
    QTest::addColumn<int>("audio");  // 0: none, 1: readable file, 2: deleted file
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("upload");
    QTest::newRow("words only") << 0 << ""
                                << "";
    // The file written below holds "m4a-audio", nine bytes, and answerFor turns that count into
    // the id "9".
    QTest::newRow("uploaded audio") << 1 << addressOf("9") << "";
    QTest::newRow("deleted recording") << 2 << ""
                                       << "failed: the recording could not be read";
  }
  void voiceNotes() {
    QFETCH(int, audio);
    QFETCH(QString, url);
    QFETCH(QString, upload);
    FeedbackVoiceNote note{std::nullopt, "say it", 12.345};
    if (audio != 0) {
      QString path = env->dir.filePath("note.m4a");
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("m4a-audio");
      file.close();
      if (audio == 2) {
        // The note still names the path, but the file is gone, like a recording deleted before
        // sending. The report must go out without it.
        QFile::remove(path);
      }
      note.audio = path;
    }
    env->session->answerWith([](const auto& request) { return answerFor(request, {}); });
    auto result = awaitResult(Feedback::deliverOutcome(FeedbackIntent::idea, "m", "",
                                                       QList<QByteArray>{}, note, std::nullopt));
    QVERIFY(result);
    QCOMPARE(result->outcome, SendOutcome::sent("REF-3"));
    QVERIFY(!result->screenshotNote);
    QJsonObject bundle = jsonOf(env->session->requests.last().body).value("bundle").toObject();
    // The length is rounded to one decimal: 12.345 is sent as 12.3.
    QCOMPARE(bundle.value("voice_note_seconds").toDouble(), 12.3);
    QCOMPARE(bundle.value("voice_note_words").toString(), QString("say it"));
    // A missing field reads as an empty string, so rows that expect "" also accept a bundle
    // without the field.
    QCOMPARE(bundle.value("voice_note_url").toString(), url);
    QCOMPARE(bundle.value("voice_note_upload").toString(), upload);
    if (audio == 1) {
      // Request 0 is the recording, because it is uploaded before the report that carries its
      // address.
      QCOMPARE(env->session->header(0, "Content-Type"), QByteArray("audio/mp4"));
    }
  }

  void deliverGivesTheCode() {
    env->session->answerWith([](const auto& request) { return answerFor(request, {}); });
    auto result = awaitResult(Feedback::deliver(FeedbackIntent::praise, "m", "", std::nullopt));
    QVERIFY(result);
    // deliver reduces the outcome to the code and the note, for callers that do not tell a refusal
    // from a failure.
    QCOMPARE(result->code, std::optional<QString>("REF-3"));
    QVERIFY(!result->screenshotNote);
  }
};

// Makes this file a test program of its own. The moc include has to follow the class it describes.
QTEST_MAIN(UploadTests)
#include "upload_tests.moc"
