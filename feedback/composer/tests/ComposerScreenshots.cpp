// Renders every face of the composer to PNG files for people to look at: the empty form for
// each kind of report, typed with a picture, sending, the error banner and the success view with
// and without a picture note; at 460 and 900 points wide, in the light and dark palettes, at
// device pixel ratio 2. Usage: feedback_composer_screenshots [output folder]
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPromise>
#include <QTest>

#include "composer/FeedbackComposer.hpp"
#include "platform/FeedbackPlatform.hpp"

namespace {

QByteArray pagePicture() {
  QImage image(1280, 800, QImage::Format_RGB32);
  image.fill(QColor(0xfa, 0xfa, 0xfa));
  QPainter painter(&image);
  painter.fillRect(0, 0, 1280, 72, QColor(0x2b, 0x4c, 0x7e));
  painter.fillRect(64, 120, 720, 40, QColor(0xdd, 0xe3, 0xea));
  for (int i = 0; i < 6; ++i)
    painter.fillRect(64, 200 + i * 56, 1100 - i * 90, 22, QColor(0xe6, 0xe6, 0xe6));
  painter.fillRect(880, 120, 320, 420, QColor(0xf0, 0xc8, 0x8a));
  painter.end();
  return Feedback::pictureForReport([&] {
           QByteArray bytes;
           QBuffer buffer(&bytes);
           buffer.open(QIODevice::WriteOnly);
           image.save(&buffer, "PNG");
           return bytes;
         }())
      .value_or(QByteArray());
}

struct Face {
  const char* name;
  FeedbackIntent intent;
  bool picture;
  bool typed;
  enum { form, sending, error, sent, sentWithNote } stage;
};

void render(const Face& face, int width, bool dark, const QString& folder) {
  const QSize size(width, width > 700 ? 640 : 580);
  QApplication::setPalette(FeedbackAppearance::palette(dark));
  std::shared_ptr<QPromise<DeliveryResult>> pending;
  FeedbackView view(face.intent, face.picture ? std::optional(pagePicture()) : std::nullopt);
  view.setDelivery([&](FeedbackIntent, const QString&, const QString&, const QList<QByteArray>&) {
    pending = std::make_shared<QPromise<DeliveryResult>>();
    pending->start();
    return pending->future();
  });
  view.resize(size);
  view.show();
  QTest::qWait(30);
  if (face.typed) {
    QTest::keyClicks(view.findChild<QPlainTextEdit*>("feedback.message.editor"),
                     "The tab strip jumps when I drag a tab past the pinned ones; it should "
                     "stay put until I let go.");
    view.findChild<QLineEdit*>("feedback.contact.field")->setText("sam@example.org");
  }
  if (face.stage != Face::form) {
    QTest::mouseClick(view.findChild<QAbstractButton*>("feedback.send"), Qt::LeftButton);
    if (face.stage != Face::sending) {
      DeliveryResult result;
      if (face.stage == Face::error)
        result.outcome = SendOutcome::failed();
      if (face.stage == Face::sent || face.stage == Face::sentWithNote) {
        result.outcome = SendOutcome::sent("FB-7KQ2MX");
      }
      if (face.stage == Face::sentWithNote) {
        result.screenshotNote = QStringLiteral("Screenshot didn't upload; your words were sent.");
      }
      pending->addResult(result);
      pending->finish();
      QTest::qWait(400);
    }
  }
  QTest::qWait(60);
  const QPixmap pixmap = view.grab();
  const QString file = QStringLiteral("%1/%2-%3-%4@2x.png")
                           .arg(folder, QLatin1String(face.name))
                           .arg(width)
                           .arg(dark ? "dark" : "light");
  pixmap.save(file);
  if (pending && face.stage == Face::sending) {
    pending->addResult(DeliveryResult{});
    pending->finish();
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_SCALE_FACTOR", "2");  // every face at device pixel ratio 2
  QApplication app(argc, argv);
  FeedbackAppearance::applyToApplication();
  FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
  FeedbackPlatform::setCloudStore(FeedbackPlatform::makeMemoryStore());
  Feedback::setProductName(QStringLiteral("Velloro"));
  FeedbackMotion::setReducedOverride(true);
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(folder);

  const Face faces[] = {
      {"empty-idea", FeedbackIntent::idea, false, false, Face::form},
      {"empty-bug", FeedbackIntent::bug, false, false, Face::form},
      {"empty-praise", FeedbackIntent::praise, false, false, Face::form},
      {"typed", FeedbackIntent::bug, true, true, Face::form},
      {"sending", FeedbackIntent::bug, true, true, Face::sending},
      {"error", FeedbackIntent::idea, true, true, Face::error},
      {"success", FeedbackIntent::bug, true, true, Face::sent},
      {"success-note", FeedbackIntent::idea, true, true, Face::sentWithNote},
  };
  for (const Face& face : faces) {
    for (int width : {460, 900}) {
      for (bool dark : {false, true})
        render(face, width, dark, folder);
    }
  }
  return 0;
}
