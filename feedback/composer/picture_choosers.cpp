/*
 * Builds the two file dialogs through one shared setup, leaving the caller to handle the selection
 * and to pass the dialog to showChooser. For photos, an icon provider gives each picture file an
 * engine whose first paint queues a decode on a picture worker. The result is posted back to the
 * main thread, kept in a record shared by the icon's copies, and the view is repainted. The
 * dialogs have to be Qt's own rather than the desktop's, since the thumbnails rely on its list
 * view and icon provider.
 */
#include "picture_choosers.hpp"

#include "look/look.hpp"
#include "picture_workers.hpp"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIconEngine>
#include <QImageReader>
#include <QListView>
#include <QMimeDatabase>
#include <QPainter>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <atomic>
#include <memory>

#include "platform/platform.hpp"

using FeedbackStyle::withOpacity;

namespace FeedbackWidgets {

namespace {

// A picture file's small decode as its icon: decoded on a picture worker the first time the
// icon is drawn, a plain tile until then; the view is repainted once it is ready.
class ThumbnailEngine : public QIconEngine {
 public:
  // Shared by an icon's copies and its worker job, so the job can finish after the icon is gone.
  // The worker reads the path but leaves `image` and `view` to the main thread, which is why
  // neither needs a lock.
  struct Decode {
    QString path;
    QPointer<QWidget> view;
    std::atomic<bool> started = false;
    QImage image;  // written once on the main thread
  };
  explicit ThumbnailEngine(std::shared_ptr<Decode> decode) : decode_(std::move(decode)) {}
  // A file that can't be decoded keeps the plain tile: its image stays null and `started` stays
  // true, so later paints don't queue it again.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    if (decode_->image.isNull()) {
      start();
      painter->fillRect(rect, withOpacity(Qt::gray, 0.2));
      return;
    }
    const QImage& image = decode_->image;
    // A 192 x 128 decode in a 96 x 96 rectangle is fitted to 96 x 64 and drawn 16 down from the
    // top.
    const QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(rect.size()), Qt::KeepAspectRatio);
    const QPointF corner = QRectF(rect).center() - QPointF(fitted.width(), fitted.height()) / 2;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(QRectF(corner, fitted), image);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap drawn(size);
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    paint(&painter, QRect(QPoint(), size), mode, state);
    return drawn;
  }
  QIconEngine* clone() const override { return new ThumbnailEngine(decode_); }

 private:
  void start() {
    // The exchange hands back the old value, so the first caller gets false and goes on, and later
    // paints return here.
    if (decode_->started.exchange(true)) {
      return;
    }
    pictureWorkers()->start([decode = decode_] {
      QImageReader reader(decode->path);
      reader.setAutoTransform(true);
      // 4000 x 3000 is read at 192 x 144. A 4000 x 10 strip would come to 192 x 0, so each side is
      // held to at least 1. The bounding box is square, so a picture turned by its orientation
      // still fits.
      if (const QSize size = reader.size(); size.isValid()) {
        reader.setScaledSize(
            size.scaled(decodeEdge, decodeEdge, Qt::KeepAspectRatio).expandedTo({1, 1}));
      }
      QImage image = QFileInfo(decode->path).size() <= maxFileBytes ? reader.read() : QImage();
      // Painting reads the image on the main thread, so it is stored there too. The view may have
      // gone with its dialog by then, hence the check.
      QMetaObject::invokeMethod(qApp, [decode, image = std::move(image)] {
        decode->image = image;
        if (decode->view) {
          decode->view->update();
        }
      });
    });
  }
  static constexpr qint64 maxFileBytes = 64LL * 1024 * 1024;
  static constexpr int decodeEdge = 192;
  std::shared_ptr<Decode> decode_;
};

// Picture files show a small decode of themselves, made off the main thread.
class ThumbnailIcons : public QFileIconProvider {
 public:
  explicit ThumbnailIcons(QWidget* view) : view_(view) {}
  QIcon icon(const QFileInfo& info) const override {
    static const QStringList pictures = FeedbackPlatform::decodedImageTypes();
    // Matching by extension spares opening each file while a folder is being listed.
    if (info.isFile() &&
        pictures.contains(types_.mimeTypeForFile(info, QMimeDatabase::MatchExtension).name())) {
      auto decode = std::make_shared<ThumbnailEngine::Decode>();
      decode->path = info.filePath();
      decode->view = view_;
      return QIcon(new ThumbnailEngine(std::move(decode)));
    }
    return QFileIconProvider::icon(info);
  }

 private:
  QPointer<QWidget> view_;
  QMimeDatabase types_;
};

// The photos chooser: a grid of thumbnails.
void showThumbnails(QFileDialog* dialog) {
  // The name belongs to a widget inside Qt's own dialog. If it isn't found, the dialog still
  // works, without the grid and without repaints when a decode is ready.
  auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
  // The provider lives as long as the dialog; the dialog does not own it.
  auto* icons = new ThumbnailIcons(list != nullptr ? list->viewport() : nullptr);
  QObject::connect(dialog, &QObject::destroyed, [icons] { delete icons; });
  dialog->setIconProvider(icons);
  dialog->setViewMode(QFileDialog::List);
  if (list != nullptr) {
    list->setViewMode(QListView::IconMode);
    // A 96-point icon in a 120 x 132 cell leaves 36 points of height for the file name.
    list->setIconSize({96, 96});
    list->setGridSize({120, 132});
    list->setResizeMode(QListView::Adjust);
    list->setWordWrap(true);
  }
}

QFileDialog* pictureDialog(QWidget* over, const QString& title, const QString& folder) {
  auto* dialog = new QFileDialog(over->window(), title, folder);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Only what this build decodes: a chooser never offers a file that is then refused.
  const QMimeDatabase types;
  QStringList patterns;
  for (const QString& type : FeedbackPlatform::decodedImageTypes()) {
    for (const QString& pattern : types.mimeTypeForName(type).globPatterns()) {
      if (!patterns.contains(pattern)) {
        patterns << pattern;
      }
    }
  }
  dialog->setNameFilter(QStringLiteral("Pictures (%1)").arg(patterns.join(QLatin1Char(' '))));
  // The composer stays usable while the dialog is open.
  dialog->setWindowModality(Qt::NonModal);
  // The dialog deletes itself on closing, so a caller that keeps the pointer needs a guarded one.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  return dialog;
}

}  // namespace

QFileDialog* fileChooser(QWidget* over) {
  QFileDialog* dialog = pictureDialog(
      over, QStringLiteral("Choose pictures to send with your feedback"), QDir::homePath());
  dialog->setObjectName(QStringLiteral("feedback.attach.file.dialog"));
  return dialog;
}

// `limit` shapes the title alone; the dialog itself lets any number of files be selected.
QFileDialog* photosChooser(QWidget* over, int limit) {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
    folder = QDir::homePath();
  }
  QFileDialog* dialog =
      pictureDialog(over,
                    limit == 1 ? QStringLiteral("Choose a photo")
                               : QStringLiteral("Choose up to %1 photos").arg(limit),
                    folder);
  dialog->setObjectName(QStringLiteral("feedback.attach.photos.dialog"));
  showThumbnails(dialog);
  return dialog;
}

void showChooser(QFileDialog* dialog) {
  dialog->show();
  dialog->activateWindow();
  // Tied to the dialog, so the second activation is dropped if the dialog is deleted within those
  // 100 ms.
  QTimer::singleShot(100, dialog, [dialog] { dialog->activateWindow(); });
}

}  // namespace FeedbackWidgets
