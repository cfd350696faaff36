// Renders every face of the composer to PNG files for people to look at: the empty form for
// each kind of report, the opening form with the snapshot, typed with a picture, sending, the error
// banner and the success view with and without a picture note; at 460 and 900 points wide, in the
// light and dark palettes, at device pixel ratio 2. Each face is rendered once its layout has
// settled (nothing moves or animates any more) and is checked for what a person would see: margins
// even on both sides, no control cut by the footer, the message box and tiles at the sizes the
// layout gives them. Exits 1 when a face fails a check. Usage: feedback_composer_screenshots
// [output folder]
#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPromise>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cstdio>

#include "composer/composer_internal.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"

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

namespace Layout = FeedbackSheetLayout;

// Until nothing in the view has moved or animated for a while: the layout passes, the
// measurements they feed back and every animation are over.
bool settle(QWidget* view) {
  const auto geometries = [view] {
    QList<std::pair<QRect, bool>> all;
    for (QWidget* widget : view->findChildren<QWidget*>())
      all.append({QRect(widget->mapTo(view, QPoint()), widget->size()), widget->isVisible()});
    return all;
  };
  const auto animating = [view] {
    for (auto* animation : view->findChildren<QAbstractAnimation*>()) {
      if (animation->state() == QAbstractAnimation::Running)
        return true;
    }
    return false;
  };
  QElapsedTimer total;
  total.start();
  QElapsedTimer quiet;
  quiet.start();
  auto last = geometries();
  while (total.elapsed() < 5000) {
    QTest::qWait(10);
    auto now = geometries();
    if (now != last || animating()) {
      last = std::move(now);
      quiet.restart();
    } else if (quiet.elapsed() >= 150) {
      return true;
    }
  }
  return false;
}

QRect inView(const QWidget* widget, const QWidget* view) {
  return {widget->mapTo(view, QPoint()), widget->size()};
}

// What a person would see wrong on the form, one line per fault.
QStringList formFaults(const FeedbackView& view) {
  QStringList faults;
  const int width = view.width();
  const int gutter = qRound(Layout::gutter(width));
  const bool two = Layout::twoColumns(width);
  auto* words = view.findChild<QWidget*>("feedback.words");
  auto* pictures = view.findChild<QWidget*>("feedback.pictures");
  QList<QWidget*> sections;
  for (QWidget* child : words->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->isVisible())
      sections.append(child);
  }
  if (two && pictures->isVisible())
    sections.append(pictures);

  int left = width;
  int right = 0;
  for (QWidget* section : sections) {
    left = std::min(left, inView(section, &view).left());
    right = std::max(right, inView(section, &view).right() + 1);
  }
  if (left != gutter || width - right != gutter)
    faults << QStringLiteral("margins %1 left, %2 right (gutter %3)")
                  .arg(left)
                  .arg(width - right)
                  .arg(gutter);
  // The words run from gutter to gutter, or to the pictures column less the gutter between.
  const int column = qRound(Layout::picturesColumn(width));
  const int wordsRight = two ? width - 2 * gutter - column : width - gutter;
  for (const char* name : {"feedback.message", "feedback.contact", "feedback.error"}) {
    auto* box = view.findChild<QWidget*>(name);
    const QRect r = inView(box, &view);
    if (box->isVisible() && (r.left() != gutter || r.right() + 1 != wordsRight))
      faults << QStringLiteral("%1 spans %2..%3, not %4..%5")
                    .arg(QLatin1String(name))
                    .arg(r.left())
                    .arg(r.right() + 1)
                    .arg(gutter)
                    .arg(wordsRight);
  }
  if (two) {
    const QRect r = inView(pictures, &view);
    if (r.left() != width - gutter - column || r.width() != column)
      faults << QStringLiteral("pictures column at %1, %2 wide").arg(r.left()).arg(r.width());
  }

  // Scroll bars float in the gutter, clear of every section.
  for (auto* scroll : view.findChildren<QScrollArea*>()) {
    QScrollBar* bar = scroll->verticalScrollBar();
    if (!scroll->isVisible() || !bar->isVisible())
      continue;
    for (QWidget* section : sections) {
      if (inView(bar, &view).intersects(inView(section, &view)))
        faults << QStringLiteral("a scroll bar covers %1").arg(section->objectName());
    }
  }

  // No control is cut by its own strip or column: whatever lies wholly in the visible part of
  // the form, and of every row inside it that scrolls, is drawn whole.
  const auto visiblePart = [&view](const QWidget* control) {
    QRect visible = view.rect();
    for (const QWidget* up = control->parentWidget(); up && up != &view; up = up->parentWidget()) {
      if (auto* scroll = qobject_cast<const QAbstractScrollArea*>(up))
        visible &= inView(scroll->viewport(), &view);
    }
    return visible;
  };
  const auto name = [](const QWidget* control) {
    return QStringLiteral("%1 \"%2\"")
        .arg(QLatin1String(control->metaObject()->className()),
             control->objectName().isEmpty() ? control->accessibleName() : control->objectName());
  };
  for (auto* scroll : view.findChildren<QScrollArea*>()) {
    if (!scroll->isVisible() || !scroll->objectName().startsWith("feedback."))
      continue;
    for (QWidget* control : scroll->widget()->findChildren<QWidget*>()) {
      const bool interesting = qobject_cast<QAbstractButton*>(control) ||
                               qobject_cast<QLabel*>(control) || sections.contains(control);
      if (interesting && control->isVisible() &&
          visiblePart(control).contains(inView(control, &view)) &&
          control->visibleRegion().boundingRect() != control->rect())
        faults << QStringLiteral("%1 is cut to %2 of %3 points high")
                      .arg(name(control))
                      .arg(control->visibleRegion().boundingRect().height())
                      .arg(control->height());
    }
  }

  // What the layout promises to show whole is not cut by the footer: the intent cards and the
  // message box, the error banner once revealed, and in one column the tile strip whenever
  // the box and the strip can share the visible height (above both floors). At the composer's
  // own size the pictures section leaves that room, so there the strip is always promised
  // unless the banner takes it.
  const int footerTop = inView(view.findChild<QWidget*>("feedback.footer"), &view).top();
  QList<QWidget*> promised{view.findChild<QWidget*>("feedback.message"),
                           view.findChild<QWidget*>("feedback.error")};
  for (QWidget* card : view.findChildren<QAbstractButton*>(
           QRegularExpression(QStringLiteral("^feedback\\.intent\\."))))
    promised << card;
  const double shared = Layout::sharedHeight(view.measurements());
  const bool ownSize = view.size() == FeedbackView::idealComposerSize &&
                       !view.findChild<QWidget*>("feedback.error")->isVisible();
  if (!two && (ownSize || shared >= Layout::messageBoxFloor + Layout::rowTileMinimum)) {
    for (QWidget* tile : view.findChildren<QWidget*>(
             QRegularExpression(QStringLiteral("^feedback\\.picture\\.\\d+$"))))
      promised << tile;
  }
  for (QWidget* control : promised) {
    const QRect r = inView(control, &view);
    if (control->isVisible() && r.bottom() >= footerTop)
      faults << QStringLiteral("%1 is cut by the footer (%2..%3, footer at %4)")
                    .arg(name(control))
                    .arg(r.top())
                    .arg(r.bottom() + 1)
                    .arg(footerTop);
  }

  // One column with pictures: the box and the strip take the sizes the measured fit gives.
  auto* tile = view.findChild<QWidget*>("feedback.picture.0");
  auto* box = view.findChild<QWidget*>("feedback.message");
  if (!two && tile && tile->isVisible()) {
    const auto fit = Layout::oneColumnFit(view.measurements(), width - 2 * gutter);
    if (tile->height() != qRound(fit.tileHeight))
      faults << QStringLiteral("tile %1 high, the fit says %2")
                    .arg(tile->height())
                    .arg(fit.tileHeight);
    // Once words are in, the footer drops its hint and the box has room above its floor.
    const bool typed =
        !view.findChild<QPlainTextEdit*>("feedback.message.editor")->toPlainText().isEmpty();
    if (ownSize && typed && box->height() <= qRound(Layout::messageBoxFloor))
      faults << QStringLiteral("message box at its floor (%1) at the composer's own size")
                    .arg(box->height());
    if (box->height() < qRound(fit.messageHeight))
      faults << QStringLiteral("message box squeezed to %1 (at least %2)")
                    .arg(box->height())
                    .arg(fit.messageHeight);
    auto* form = view.findChild<QScrollArea*>("feedback.form");
    if (view.measurements().formHeight != form->viewport()->height())
      faults << QStringLiteral("measured before the form had its height");
  }
  return faults;
}

struct Face {
  const char* name;
  FeedbackIntent intent;
  bool picture;
  bool typed;
  enum { form, sending, error, sent, sentWithNote } stage;
};

// Renders one face after its layout has settled; returns what a person would see wrong.
QStringList render(const Face& face, int width, bool dark, const QString& folder) {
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
  QStringList faults;
  if (!settle(&view))
    faults << QStringLiteral("the opening layout never settled");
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
    }
  }
  if (!settle(&view))
    faults << QStringLiteral("the layout never settled");
  if (!view.code())
    faults << formFaults(view);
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
  for (QString& fault : faults)
    fault = QFileInfo(file).fileName() + QStringLiteral(": ") + fault;
  return faults;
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
      {"snapshot", FeedbackIntent::bug, true, false, Face::form},
      {"typed", FeedbackIntent::bug, true, true, Face::form},
      {"sending", FeedbackIntent::bug, true, true, Face::sending},
      {"error", FeedbackIntent::idea, true, true, Face::error},
      {"success", FeedbackIntent::bug, true, true, Face::sent},
      {"success-note", FeedbackIntent::idea, true, true, Face::sentWithNote},
  };
  QStringList faults;
  for (const Face& face : faces) {
    for (int width : {460, 900}) {
      for (bool dark : {false, true})
        faults << render(face, width, dark, folder);
    }
  }
  for (const QString& fault : faults)
    std::fprintf(stderr, "FAIL: %s\n", qPrintable(fault));
  std::printf("%s: %d faces in %s\n", faults.isEmpty() ? "ok" : "FAIL", int(std::size(faces)) * 4,
              qPrintable(folder));
  return faults.isEmpty() ? 0 : 1;
}
