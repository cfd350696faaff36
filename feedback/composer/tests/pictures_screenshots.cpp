// Renders the pictures section in every face (one and two columns, light and dark, 0 to 6
// pictures, the note) and the markup editor with strokes, a redaction and a crop to PNG files
// in the given folder, at device pixel ratio 2, once layout has settled; and checks what a
// person would see there: every add button and tile inside the window, even side margins.
// Usage: feedback_pictures_screenshots [output folder]
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include "composer/composer.hpp"
#include "composer/markup_view.hpp"
#include "composer/pictures_pane.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"

namespace {

int failures = 0;

void expect(bool ok, const QString& what) {
  if (!ok) {
    ++failures;
    qWarning().noquote() << "FAIL:" << what;
  }
}

QImage samplePage(int i) {
  QImage image(i % 2 ? QSize(900, 1400) : QSize(1400, 900), QImage::Format_RGB32);
  image.fill(QColor::fromHsv((i * 57) % 360, 40, 245));
  QPainter painter(&image);
  painter.fillRect(0, 0, image.width(), 90, QColor::fromHsv((i * 57) % 360, 160, 150));
  for (int row = 0; row < 8; ++row) {
    painter.fillRect(60, 150 + row * 70, image.width() - 200 - row * 40, 28, QColor(220, 220, 220));
  }
  return image;
}

QByteArray jpeg(const QImage& image) {
  return FeedbackPlatform::encodeJpeg(image, 0.9).value_or(QByteArray());
}

QString name(const QString& folder, const QString& face, int width, bool dark) {
  return QStringLiteral("%1/pictures-%2-%3-%4@2x.png")
      .arg(folder, face)
      .arg(width)
      .arg(dark ? "dark" : "light");
}

// What a person sees: nothing cut off at the window's edges, the section's margins even.
void checkLayout(FeedbackView& view, const QString& face) {
  auto* pane = view.findChild<FeedbackWidgets::PicturesPane*>("feedback.pictures");
  const QRect section(pane->mapTo(&view, QPoint()), pane->size());
  // The scrolling content's visible width, left of its scroll bar.
  QWidget* viewport = pane->parentWidget()->parentWidget();
  const QRect visible(viewport->mapTo(&view, QPoint()), viewport->size());
  const int left = section.left() - visible.left();
  const int right = visible.right() - section.right();
  if (view.width() < 700) {
    expect(left == right,
           face + QStringLiteral(": section margins %1 and %2").arg(left).arg(right));
  }
  QWidget* addRow = pane->findChild<QWidget*>("feedback.pictures.add");
  const QRect addRowBox(addRow->mapTo(&view, QPoint()), addRow->size());
  for (auto* button : pane->findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(&view) || button->objectName().startsWith("feedback.picture")) {
      continue;
    }
    const QRect box(button->mapTo(&view, QPoint()), button->size());
    // Every add button shows whole: nothing runs past the row's or the section's edge.
    if (addRow->isAncestorOf(button)) {
      expect(addRowBox.contains(box), face + ": " + button->objectName() + " past the add row");
    }
    expect(section.contains(box), face + ": " + button->objectName() + " cut off");
  }
  expect(section.contains(addRowBox), face + ": the add row runs past the section");
  if (view.width() >= 700) {
    for (auto* tile : pane->findChildren<QAbstractButton*>()) {
      if (!tile->objectName().startsWith("feedback.picture.") ||
          tile->objectName().contains("remove")) {
        continue;
      }
      // Rows below the fold scroll into view; sideways nothing may be cut.
      const QRect box(tile->mapTo(&view, QPoint()), tile->size());
      expect(box.left() >= visible.left() && box.right() <= visible.right(),
             face + ": " + tile->objectName() + " cut off");
    }
  }
}

// With `removeSnapshot` the snapshot's tile is removed, which brings the restore button.
void renderSection(int count, bool note, int width, bool dark, const QString& folder,
                   bool removeSnapshot = false) {
  QApplication::setPalette(FeedbackAppearance::palette(dark));
  FeedbackView view(FeedbackIntent::bug,
                    count > 0 ? std::optional(jpeg(samplePage(0))) : std::nullopt);
  view.resize(width, width > 700 ? 640 : 580);
  view.show();
  auto* pane = view.findChild<FeedbackWidgets::PicturesPane*>("feedback.pictures");
  QList<QByteArray> more;
  for (int i = 1; i < count + (note ? 2 : 0); ++i) {
    more << jpeg(samplePage(i));
  }
  pane->addPictures(more, FeedbackPicture::Source::library);
  expect(QTest::qWaitFor([&] { return pane->pending() == 0 && pane->tilesDecoded(); }, 5000),
         QStringLiteral("pictures decoded"));
  if (removeSnapshot) {
    pane->removePicture(pane->pictures().first().id);
  }
  QTest::qWait(80);  // layout settles after the last tile's picture
  const QString face = QStringLiteral("%1%2%3")
                           .arg(count - (removeSnapshot ? 1 : 0))
                           .arg(note ? "-note" : "")
                           .arg(removeSnapshot ? "-restore" : "");
  checkLayout(view, face + QStringLiteral(" at %1").arg(width));
  view.grab().save(name(folder, face, width, dark));
}

void renderEditor(bool sketch, const QString& folder) {
  QApplication::setPalette(FeedbackAppearance::palette(false));
  FeedbackMarkupView editor(sketch ? FeedbackMarkup::blankPage() : samplePage(0),
                            QColor(0x0a, 0x84, 0xff), Qt::white, sketch, {}, {});
  editor.resize(FeedbackMarkupView::idealEditorSize);
  editor.show();
  QTest::qWait(40);
  QWidget* canvas = editor.findChild<QWidget*>("feedback.markup.canvas");
  const int w = canvas->width(), h = canvas->height();
  auto drag = [&](QPoint from, QPoint to) {
    QTest::mousePress(canvas, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 8; ++step) {
      QTest::mouseMove(canvas, from + (to - from) * step / 8 + QPoint(0, (step % 2) * 6));
    }
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
  };
  drag({w / 10, h / 3}, {w / 2, h / 3});
  editor.findChild<QAbstractButton*>("feedback.markup.ink.yellow")->click();
  drag({w / 5, h / 2}, {w / 3, h * 2 / 3});
  if (!sketch) {
    editor.findChild<QAbstractButton*>("feedback.markup.redact")->click();
    drag({w * 6 / 10, h / 8}, {w * 9 / 10, h / 4});
    editor.findChild<QAbstractButton*>("feedback.markup.crop")->click();
    drag({w / 20, h / 20}, {w * 19 / 20, h * 9 / 10});
  }
  QTest::qWait(40);
  const QRect canvasBox(canvas->mapTo(&editor, QPoint()), canvas->size());
  const int left = canvasBox.left(), right = editor.width() - 1 - canvasBox.right();
  expect(qAbs(left - right) <= 1,
         QStringLiteral("editor: picture margins %1 and %2").arg(left).arg(right));
  for (auto* button : editor.findChildren<QAbstractButton*>()) {
    const QRect box(button->mapTo(&editor, QPoint()), button->size());
    expect(editor.rect().contains(box), "editor: " + button->objectName() + " cut off");
  }
  editor.grab().save(
      QStringLiteral("%1/markup-%2@2x.png").arg(folder, sketch ? "sketch" : "picture"));
  if (!sketch) {
    // The question Cancel asks over the marks.
    editor.requestCancel();
    QTest::qWait(40);
    if (auto* confirm = editor.findChild<QWidget*>("feedback.markup.confirm")) {
      confirm->grab().save(QStringLiteral("%1/markup-confirm@2x.png").arg(folder));
      confirm->close();
    }
  }
}

// The photos chooser over a folder of pictures, once their thumbnails are drawn.
void renderPhotosChooser(const QString& folder) {
  QApplication::setPalette(FeedbackAppearance::palette(false));
  QTemporaryDir pictures;
  for (int i = 0; i < 6; ++i) {
    QFile file(pictures.filePath(QStringLiteral("photo-%1.jpg").arg(i)));
    file.open(QIODevice::WriteOnly);
    file.write(jpeg(samplePage(i).scaled(700, 700, Qt::KeepAspectRatio)));
  }
  qputenv("XDG_PICTURES_DIR", pictures.path().toUtf8());
  FeedbackView view(FeedbackIntent::bug, std::nullopt);
  view.resize(900, 640);
  view.show();
  auto* pane = view.findChild<FeedbackWidgets::PicturesPane*>("feedback.pictures");
  pane->choosePhotos();
  QFileDialog* dialog = pane->fileDialog();
  expect(dialog != nullptr, QStringLiteral("photos chooser open"));
  if (dialog == nullptr) {
    return;
  }
  dialog->setDirectory(pictures.path());
  dialog->resize(760, 520);
  QTest::qWait(1500);  // the folder is read and the thumbnails decoded in the background
  dialog->grab().save(QStringLiteral("%1/photos-chooser@2x.png").arg(folder));
  dialog->close();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  FeedbackAppearance::applyToApplication();
  FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
  FeedbackPlatform::setCloudStore(FeedbackPlatform::makeMemoryStore());
  Feedback::setProductName(QStringLiteral("Velloro"));
  Feedback::setSnapshotAttachedByDefault(true);
  FeedbackMotion::setReducedOverride(true);
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(folder);
  for (int width : {460, 900}) {
    for (bool dark : {false, true}) {
      for (int count : {0, 1, 3, 6}) {
        renderSection(count, false, width, dark, folder);
      }
      renderSection(6, true, width, dark, folder);
      renderSection(1, false, width, dark, folder, true);
      renderSection(3, false, width, dark, folder, true);
    }
  }
  renderEditor(false, folder);
  renderEditor(true, folder);
  renderPhotosChooser(folder);
  return failures == 0 ? 0 : 1;
}
