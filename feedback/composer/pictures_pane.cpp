#include "pictures_pane.hpp"

#include "FeedbackComposer.hpp"
#include "style.hpp"
#include "widgets.hpp"

#include <QAbstractButton>

#include <QBuffer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

namespace FeedbackWidgets {

using FeedbackStyle::colors;
using FeedbackStyle::Text;
using FeedbackStyle::withOpacity;

namespace {

QImage decode(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  return reader.read();
}

// The cross that removes a tile: white on a dark disc, in a 44-point target.
class RemoveButton : public QAbstractButton {
 public:
  explicit RemoveButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(44, 44);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Remove this picture"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(width() - 8 - 20, 8, 20, 20);
    painter.setPen(QPen(withOpacity(Qt::white, 0.9), 1.5));
    painter.setBrush(withOpacity(Qt::black, isDown() ? 0.75 : 0.6));
    painter.drawEllipse(disc);
    const QPixmap cross =
        FeedbackSymbols::pixmap(QStringLiteral("xmark"), Qt::white, 12, devicePixelRatioF());
    painter.drawPixmap(disc.center() - QPointF(6, 6), cross);
  }
};

class PictureTile : public QAbstractButton {
 public:
  PictureTile(const FeedbackPicture& picture, QSize size, QWidget* parent)
      : QAbstractButton(parent), image_(decode(picture.data)) {
    setFixedSize(size);
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const auto c = colors(this);
    const QRectF frame = QRectF(rect());
    QPainterPath clip;
    clip.addRoundedRect(frame, 14, 14);
    painter.fillPath(clip, c.control);
    painter.setClipPath(clip);
    if (image_.isNull()) {
      painter.fillRect(frame, withOpacity(Qt::gray, 0.2));
    } else {
      const QSizeF fitted = QSizeF(image_.size()).scaled(frame.size(), Qt::KeepAspectRatio);
      const QRectF target(frame.center() - QPointF(fitted.width() / 2, fitted.height() / 2),
                          fitted);
      painter.drawImage(target, image_);
    }
    painter.setClipping(false);
    FeedbackStyle::paintBox(painter, frame, 14, Qt::transparent, withOpacity(c.primary, 0.14), 1);
  }

 private:
  QImage image_;
};

// A capsule add button in the accent colour.
class AddButton : public QAbstractButton {
 public:
  AddButton(const QString& title, QString symbol, QWidget* parent)
      : QAbstractButton(parent), symbol_(std::move(symbol)) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(title);
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics(FeedbackStyle::font(Text::subheadline, QFont::Medium));
    return {14 + 15 + 6 + metrics.horizontalAdvance(text()) + 14, 44};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto c = colors(this);
    const QRectF capsule(0, 4, width(), height() - 8);
    FeedbackStyle::paintBox(painter, capsule, capsule.height() / 2,
                            withOpacity(c.accent, isDown() ? 0.2 : 0.12), Qt::transparent, 0);
    const QPixmap icon = FeedbackSymbols::pixmap(symbol_, c.accent, 15, devicePixelRatioF());
    painter.drawPixmap(QPointF(14, (height() - 15) / 2.0), icon);
    painter.setFont(FeedbackStyle::font(Text::subheadline, QFont::Medium));
    painter.setPen(c.accent);
    painter.drawText(QRectF(14 + 15 + 6, 0, width(), height()), Qt::AlignVCenter, text());
  }

 private:
  QString symbol_;
};

}  // namespace

PicturesPane::PicturesPane(QWidget* parent)
    : QWidget(parent),
      count_label_(makeLabel({}, FeedbackStyle::font(Text::caption), true, this)),
      addRow_(new QWidget(this)),
      restore_(new AddButton(QStringLiteral("This screen"), QStringLiteral("rectangle.dashed"),
                             addRow_)),
      strip_(new QScrollArea(this)),
      tiles_(new QWidget),
      note_(makeLabel({}, FeedbackStyle::font(Text::caption), true, this)),
      emptyCaption_(makeLabel(QStringLiteral("No pictures go with this report."),
                              FeedbackStyle::font(Text::caption), true, this)) {
  setObjectName(QStringLiteral("feedback.pictures"));
  setAccessibleName(QStringLiteral("Pictures"));
  count_label_->setObjectName(QStringLiteral("feedback.pictures.count"));
  note_->setObjectName(QStringLiteral("feedback.pictures.note"));
  note_->setWordWrap(true);
  note_->hide();

  restore_->setObjectName(QStringLiteral("feedback.attach.restore"));
  restore_->setAccessibleDescription(
      QStringLiteral("Adds the snapshot of the screen you were on."));
  connect(static_cast<QAbstractButton*>(restore_), &QAbstractButton::clicked, this,
          &PicturesPane::restoreRequested);
  auto* addLayout = new QHBoxLayout(addRow_);
  addLayout->setContentsMargins(0, 0, 0, 0);
  addLayout->setSpacing(8);
  addLayout->addWidget(restore_);
  addLayout->addStretch();

  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setFocusPolicy(Qt::NoFocus);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setWidgetResizable(false);
  strip_->viewport()->setAutoFillBackground(false);
  tiles_->setAutoFillBackground(false);
  strip_->setWidget(tiles_);

  auto* title = makeLabel(QStringLiteral("Pictures"),
                          FeedbackStyle::font(Text::subheadline, QFont::DemiBold), false, this);
  auto* titleRow = new QHBoxLayout;
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(8);
  titleRow->addWidget(title, 0, Qt::AlignBaseline);
  titleRow->addStretch();
  titleRow->addWidget(count_label_, 0, Qt::AlignBaseline);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addLayout(titleRow);
  column->addWidget(emptyCaption_);
  column->addWidget(addRow_);
  column->addWidget(strip_);
  column->addWidget(note_);
  rebuild();
}

QString PicturesPane::kind(const FeedbackPicture& picture) {
  if (picture.edited)
    return QStringLiteral("Marked up");
  return FeedbackPicture::label(picture.source);
}

void PicturesPane::setPictures(const QList<FeedbackPicture>& pictures, bool snapshotOffered) {
  pictures_ = pictures;
  offered_ = snapshotOffered;
  rebuild();
}

void PicturesPane::setNote(const std::optional<QString>& note) {
  note_->setText(note.value_or(QString()));
  note_->setVisible(note.has_value());
}

void PicturesPane::useStrip(double tileWidth, double tileHeight) {
  if (!grid_ && tileWidth == tileWidth_ && tileHeight == tileHeight_)
    return;
  grid_ = false;
  tileWidth_ = tileWidth;
  tileHeight_ = tileHeight;
  rebuild();
}

void PicturesPane::useGrid(double tileWidth, double tileHeight) {
  if (grid_ && tileWidth == tileWidth_ && tileHeight == tileHeight_)
    return;
  grid_ = true;
  tileWidth_ = tileWidth;
  tileHeight_ = tileHeight;
  rebuild();
}

void PicturesPane::setShownWhenEmpty(bool shown) {
  if (shownWhenEmpty_ == shown)
    return;
  shownWhenEmpty_ = shown;
  rebuild();
}

int PicturesPane::stripTop() const {
  return strip_->geometry().top();
}

void PicturesPane::rebuild() {
  count_ = static_cast<int>(pictures_.size());
  setVisible(!empty() || shownWhenEmpty_);
  emptyCaption_->setVisible(empty());
  count_label_->setText(
      QStringLiteral("%1 of %2").arg(count_).arg(FeedbackPictureRules::maxPictures));
  count_label_->setVisible(count_ > 0);
  restore_->setVisible(offered_);
  addRow_->setVisible(offered_);

  // A tile's own remove button may be what asked for this rebuild: old tiles go later.
  delete tiles_->layout();
  for (QWidget* old : tiles_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    old->hide();
    old->setObjectName(QString());
    old->setParent(nullptr);
    old->deleteLater();
  }
  const QSize tileSize(qRound(tileWidth_), qRound(tileHeight_));
  QLayout* layout = nullptr;
  if (grid_) {
    auto* grid = new QGridLayout(tiles_);
    grid->setSpacing(10);
    grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout = grid;
  } else {
    auto* row = new QHBoxLayout(tiles_);
    row->setSpacing(10);
    row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout = row;
  }
  layout->setContentsMargins(0, 0, 0, 0);
  for (int i = 0; i < count_; ++i) {
    const FeedbackPicture& picture = pictures_[i];
    auto* tile = new PictureTile(picture, tileSize, tiles_);
    tile->setObjectName(QStringLiteral("feedback.picture.%1").arg(i));
    tile->setAccessibleName(kind(picture) + QStringLiteral(" picture"));
    auto* remove = new RemoveButton(tile);
    remove->move(tileSize.width() - remove->width(), 0);
    remove->setObjectName(QStringLiteral("feedback.picture.remove.%1").arg(i));
    remove->setAccessibleName(QStringLiteral("Remove the ") + kind(picture).toLower() +
                              QStringLiteral(" picture"));
    const QUuid id = picture.id;
    connect(remove, &QAbstractButton::clicked, this, [this, id] { emit removeRequested(id); });
    if (grid_) {
      static_cast<QGridLayout*>(layout)->addWidget(tile, i / 2, i % 2);
    } else {
      layout->addWidget(tile);
    }
  }
  // New tiles of a visible pane are shown only later by their layout; size the strip from the
  // tile size instead of the layout's hint.
  const int columns = grid_ ? std::min(count_, 2) : count_;
  const int rows = grid_ ? (count_ + 1) / 2 : std::min(count_, 1);
  const QSize content(columns * tileSize.width() + std::max(columns - 1, 0) * 10,
                      rows * tileSize.height() + std::max(rows - 1, 0) * 10);
  for (QWidget* tile : tiles_->findChildren<PictureTile*>(Qt::FindDirectChildrenOnly))
    tile->show();
  tiles_->resize(content);
  strip_->setVisible(count_ > 0);
  strip_->setFixedHeight(content.height());
}

}  // namespace FeedbackWidgets
