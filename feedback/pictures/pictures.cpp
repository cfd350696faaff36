#include "pictures/pictures.hpp"

#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QWidget>

#include "platform/platform.hpp"

// ---- FeedbackPicture ----------------------------------------------------------------------------

QString FeedbackPicture::rawValue(Source source) {
  switch (source) {
    case Source::snapshot:
      return QStringLiteral("snapshot");
    case Source::pasted:
      return QStringLiteral("pasted");
    case Source::library:
      return QStringLiteral("library");
    case Source::sketch:
      return QStringLiteral("sketch");
  }
  return {};
}

QString FeedbackPicture::label(Source source) {
  switch (source) {
    case Source::snapshot:
      return QStringLiteral("This screen");
    case Source::pasted:
      return QStringLiteral("Pasted");
    case Source::library:
      return QStringLiteral("Photo");
    case Source::sketch:
      return QStringLiteral("Sketch");
  }
  return {};
}

EditingPicture EditingPicture::opening(const FeedbackPicture& picture) {
  return {picture.id, picture.data,
          picture.source == FeedbackPicture::Source::sketch && !picture.edited};
}

std::optional<FeedbackPastedImage> FeedbackPastedImage::fromMimeData(const QMimeData* mime) {
  if (mime == nullptr) {
    return std::nullopt;
  }
  const QStringList formats = mime->formats();
  for (const QString& format : formats) {
    if (!format.startsWith(QLatin1String("image/"))) {
      continue;
    }
    QByteArray data = mime->data(format);
    if (!data.isEmpty()) {
      return FeedbackPastedImage{data};
    }
  }
  return std::nullopt;
}

// ---- FeedbackPictureRules
// -------------------------------------------------------------------------

namespace FeedbackPictureRules {

int pickerLimit(int have) {
  return std::max(maxPictures - have, 1);
}

Added adding(const QList<QByteArray>& incoming, FeedbackPicture::Source source,
             const QList<FeedbackPicture>& current) {
  Added result{current, 0};
  for (const QByteArray& data : incoming) {
    if (data.isEmpty()) {
      continue;
    }
    bool held = std::any_of(result.pictures.begin(), result.pictures.end(),
                            [&](const FeedbackPicture& p) { return p.data == data; });
    if (held) {
      continue;
    }
    if (result.pictures.size() < maxPictures) {
      result.pictures.append(FeedbackPicture{QUuid::createUuid(), data, source, false});
    } else {
      ++result.dropped;
    }
  }
  return result;
}

QList<FeedbackPicture> applyingMarkup(const QList<FeedbackPicture>& current, const QUuid& id,
                                      const QByteArray& data) {
  QList<FeedbackPicture> pictures = current;
  for (FeedbackPicture& picture : pictures) {
    if (picture.id == id) {
      picture.data = data;
      picture.edited = true;
    }
  }
  return pictures;
}

std::optional<QString> uploadSummary(const QStringList& failures, int total) {
  if (failures.isEmpty()) {
    return std::nullopt;
  }
  if (total == 1) {
    return failures.first();
  }
  return QStringLiteral("%1 of %2: %3").arg(failures.size()).arg(total).arg(failures.first());
}

std::optional<QString> uploadNote(int failed, int total) {
  if (failed < 1 || total < 1) {
    return std::nullopt;
  }
  if (total == 1) {
    return QStringLiteral("Screenshot didn't upload; your words were sent.");
  }
  if (failed == total) {
    return QStringLiteral("The pictures didn't upload; your words were sent.");
  }
  return QStringLiteral("%1 of %2 pictures didn't upload; your words and the rest were sent.")
      .arg(failed)
      .arg(total);
}

}  // namespace FeedbackPictureRules

// ---- FeedbackPictureImage
// -------------------------------------------------------------------------

namespace {

// Largest edge decoded for on-screen tiles; enough for any tile or preview at 2x.
constexpr int viewMaxEdge = 2048;

class PictureView final : public QWidget {
 public:
  PictureView(const QByteArray& data, QWidget* parent) : QWidget(parent) {
    if (auto source = FeedbackPlatform::ImageSource::open(data)) {
      if (auto image = source->thumbnail(viewMaxEdge)) {
        image_ = *image;
      }
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (image_.isNull()) {
      painter.setOpacity(0.2);
      painter.fillRect(rect(), Qt::gray);
      return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), image_);
  }

 private:
  QImage image_;
};

}  // namespace

namespace FeedbackPictureImage {

QWidget* view(const QByteArray& data, QWidget* parent) {
  return new PictureView(data, parent);
}

double aspect(const QByteArray& data) {
  auto source = FeedbackPlatform::ImageSource::open(data);
  if (!source) {
    return 0.75;
  }
  QSize size = source->orientedSize();
  if (size.width() <= 0 || size.height() <= 0) {
    return 0.75;
  }
  return double(size.width()) / size.height();
}

}  // namespace FeedbackPictureImage
