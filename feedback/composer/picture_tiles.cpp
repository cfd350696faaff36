/*
 * Shows a list of pictures as tiles, each with its own remove button, and keeps existing tiles
 * across changes. useStrip and useGrid only record the arrangement and tile size; the caller then
 * runs present, which reuses tiles by picture id, drops those no longer listed and builds the
 * layout, Tab order and sizes anew. There tileOf_ and shownIds_ are rewritten together, and the
 * focus lookups rely on the two naming the same pictures. Presses leave as signals with the
 * picture's id, so removing a picture is the listener's work, followed by another present.
 */
#include "picture_tiles.hpp"

#include "look/look.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

using FeedbackStyle::colors;
using FeedbackStyle::Text;
using FeedbackStyle::withOpacity;

namespace FeedbackWidgets {

namespace {

constexpr int tileSpacing = 10;

// The cross that removes a tile: white on a dark disc, in a 44-point target.
class RemoveButton : public QAbstractButton {
 public:
  explicit RemoveButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(44, 44);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(QStringLiteral("Remove this picture"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 44-wide button puts the disc at 16 to 36 across and 8 to 28 down, so the clear area around
    // it takes presses too.
    const QRectF disc(width() - 8 - 20, 8, 20, 20);
    painter.setPen(QPen(withOpacity(Qt::white, 0.9), hasFocus() ? 2.5 : 1.5));
    painter.setBrush(withOpacity(Qt::black, isDown() ? 0.75 : 0.6));
    painter.drawEllipse(disc);
    const QPixmap cross =
        FeedbackSymbols::pixmap(QStringLiteral("xmark"), Qt::white, 12, devicePixelRatioF());
    painter.drawPixmap(disc.center() - QPointF(6, 6), cross);
  }
};

class PictureTile : public QAbstractButton {
 public:
  PictureTile(QImage image, QSize size, QWidget* parent)
      : QAbstractButton(parent), image_(std::move(image)) {
    setFixedSize(size);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Mark up, crop or hide part of this picture"));
    setAccessibleDescription(
        QStringLiteral("Opens it to mark up, crop, or hide something private."));
  }
  void setImage(QImage image) {
    image_ = std::move(image);
    update();
  }
  bool decoded() const { return !image_.isNull(); }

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
      // Still decoding in the background.
      painter.fillRect(frame, withOpacity(Qt::gray, 0.2));
    } else {
      // A 1200 by 800 picture in a 120 by 156 tile is drawn 120 by 80, with 38 of bare background
      // above and below.
      const QSizeF fitted = QSizeF(image_.size()).scaled(frame.size(), Qt::KeepAspectRatio);
      const QRectF target(frame.center() - QPointF(fitted.width() / 2, fitted.height() / 2),
                          fitted);
      painter.drawImage(target, image_);
    }
    painter.setClipping(false);
    FeedbackStyle::paintBox(painter, frame, 14, Qt::transparent,
                            hasFocus() ? withOpacity(c.accent, 0.9) : withOpacity(c.primary, 0.14),
                            hasFocus() ? 2.5 : 1);
    paintPill(painter, c);
  }

 private:
  // "Mark up" with its pen in the bottom-trailing corner; the pen alone on a narrow tile.
  void paintPill(QPainter& painter, const FeedbackStyle::Colors& c) {
    const QFont font = FeedbackStyle::font(Text::caption, QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const QString words = QStringLiteral("Mark up");
    const double icon = 12;
    // With words 48 wide this makes 80; the pill then needs a tile at least 92 wide, which leaves
    // 6 on each side.
    const double withWords = 8 + icon + 4 + metrics.horizontalAdvance(words) + 8;
    const bool showWords = withWords + 12 <= width();
    const double pillWidth = showWords ? withWords : 8 + icon + 8;
    const double pillHeight = std::max(icon, metrics.height()) + 10;
    const QRectF pill(width() - 6 - pillWidth, height() - 6 - pillHeight, pillWidth, pillHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(c.accent);
    painter.drawRoundedRect(pill, pillHeight / 2, pillHeight / 2);
    const QPixmap pen = FeedbackSymbols::pixmap(QStringLiteral("pencil.tip"), c.accentInk, icon,
                                                devicePixelRatioF());
    painter.drawPixmap(QPointF(pill.left() + 8, pill.center().y() - icon / 2), pen);
    if (showWords) {
      painter.setFont(font);
      painter.setPen(c.accentInk);
      painter.drawText(QRectF(pill.left() + 8 + icon + 4, pill.top(), pillWidth, pillHeight),
                       Qt::AlignVCenter, words);
    }
  }

  QImage image_;
};

}  // namespace

PictureTiles::PictureTiles(QWidget* parent) : QScrollArea(parent), tiles_(new QWidget) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // present sizes the inner widget itself, so a strip may be wider than the viewport and scroll.
  setWidgetResizable(false);
  viewport()->setAutoFillBackground(false);
  tiles_->setAutoFillBackground(false);
  setWidget(tiles_);
}

// "Pasted" gives "Remove the pasted picture"; "This screen" gives "Remove the picture of this
// screen".
QString PictureTiles::removeLabel(const QString& kind) {
  // "This screen" brings its own determiner: "Remove the this screen picture" reads badly.
  if (kind.startsWith(QLatin1String("This "))) {
    return QStringLiteral("Remove the picture of ") + kind.toLower();
  }
  return QStringLiteral("Remove the ") + kind.toLower() + QStringLiteral(" picture");
}

// Only records the values and says whether they differ; present must follow a true result, or the
// tiles keep their old places. The sizes are compared exactly, so even a tiny difference counts as
// a change.
bool PictureTiles::useStrip(double tileWidth, double tileHeight) {
  if (!grid_ && tileWidth == tileWidth_ && tileHeight == tileHeight_) {
    return false;
  }
  grid_ = false;
  tileWidth_ = tileWidth;
  tileHeight_ = tileHeight;
  return true;
}

bool PictureTiles::useGrid(double tileWidth, double tileHeight) {
  if (grid_ && tileWidth == tileWidth_ && tileHeight == tileHeight_) {
    return false;
  }
  grid_ = true;
  tileWidth_ = tileWidth;
  tileHeight_ = tileHeight;
  return true;
}

bool PictureTiles::decoded() const {
  // Only direct children are searched: neither button class has Q_OBJECT, so the search matches
  // any QAbstractButton, and the remove buttons lie one level deeper. Without tiles the answer is
  // true.
  const auto tiles = tiles_->findChildren<PictureTile*>(Qt::FindDirectChildrenOnly);
  return std::all_of(tiles.begin(), tiles.end(),
                     [](PictureTile* t) { return t->objectName().isEmpty() || t->decoded(); });
}

void PictureTiles::setImage(const QUuid& id, const QImage& image) {
  for (PictureTile* tile : tiles_->findChildren<PictureTile*>()) {
    if (tile->property("pictureId").toUuid() == id) {
      tile->setImage(image);
    }
  }
}

bool PictureTiles::holdsFocus(const QUuid& id) const {
  QAbstractButton* tile = tileOf_.value(id);
  QWidget* focus = QApplication::focusWidget();
  return tile != nullptr && focus != nullptr && (focus == tile || tile->isAncestorOf(focus));
}

bool PictureTiles::focusNear(int index) {
  if (shownIds_.isEmpty()) {
    return false;
  }
  // After the last of three tiles goes, index 2 becomes 1 and the one before it gets the keys. The
  // index must not be negative, since an id without a tile would leave nothing to focus.
  const QUuid id = shownIds_.value(std::min<int>(index, int(shownIds_.size()) - 1));
  tileOf_.value(id)->setFocus(Qt::TabFocusReason);
  return true;
}

int PictureTiles::gridTileHeight(const QImage& image) const {
  const int full = qRound(tileHeight_);
  if (image.isNull() || image.width() <= 0) {
    return full;
  }
  // Room for the remove button above the mark-up pill.
  constexpr int leastSize = 96;
  // At a column width of 160 and a tile height of 220, a 1600 by 900 picture comes to 90 and is
  // raised to 96, while an 800 by 1600 one comes to 320 and is cut to 220.
  const int fitted = qRound(tileWidth_ * image.height() / image.width());
  // std::clamp needs its lower bound no higher than the upper, so a tile height under 96 serves as
  // both.
  return std::clamp(fitted, std::min(leastSize, full), full);
}

// In the grid a row is as tall as its taller picture needs at the column's width, within the
// tile height: a landscape picture gets no tall tile with empty bands.
QList<int> PictureTiles::rowHeights(const QList<Content>& contents) const {
  QList<int> heights;
  for (qsizetype i = 0; i < contents.size(); ++i) {
    const int height = grid_ ? gridTileHeight(contents[i].image) : qRound(tileHeight_);
    // Even places open a grid row and odd ones can only raise it: heights of 96, 150 and 120 give
    // rows of 150 and 120. In the strip each tile adds its own equal entry.
    if (!grid_ || i % 2 == 0) {
      heights.append(height);
    } else {
      heights.last() = std::max(heights.last(), height);
    }
  }
  return heights;
}

// Brings the tiles in line with `contents`: the first loop reuses or makes them, the second lets
// go of the rest, and the layout is then built from nothing. Ids in `contents` must differ, as
// each can own just one tile.
void PictureTiles::present(const QList<Content>& contents, QWidget* before) {
  const int count = int(contents.size());
  const QList<int> heights = rowHeights(contents);
  // A tile's own remove button may be what asked for this: gone tiles are deleted later.
  QHash<QUuid, QAbstractButton*> kept;
  QList<PictureTile*> ordered;
  for (int i = 0; i < count; ++i) {
    const Content& shown = contents[i];
    const QSize tileSize(qRound(tileWidth_), heights[grid_ ? i / 2 : 0]);
    // take removes the reused tile from tileOf_, so whatever is left there after the loop is no
    // longer shown.
    auto* tile = static_cast<PictureTile*>(tileOf_.take(shown.id));
    RemoveButton* remove = nullptr;
    if (tile == nullptr) {
      tile = new PictureTile(shown.image, tileSize, tiles_);
      const QUuid id = shown.id;
      connect(tile, &QAbstractButton::clicked, this, [this, id] { emit openRequested(id); });
      remove = new RemoveButton(tile);
      remove->setObjectName(QStringLiteral("feedback.picture.remove"));
      connect(remove, &QAbstractButton::clicked, this, [this, id] { emit removeRequested(id); });
    } else {
      remove = tile->findChild<RemoveButton*>();
      tile->setFixedSize(tileSize);
      // A null picture does not replace a decoded one, so a tile keeps showing its last picture
      // while a new one decodes.
      if (!shown.image.isNull() || !tile->decoded()) {
        tile->setImage(shown.image);
      }
    }
    kept.insert(shown.id, tile);
    ordered.append(tile);
    tile->setProperty("pictureId", shown.id);
    tile->setObjectName(QStringLiteral("feedback.picture.%1").arg(i));
    const QString name = shown.kind + QStringLiteral(" picture");
    if (tile->accessibleName() != name) {
      tile->setAccessibleName(name);
    }
    remove->move(tileSize.width() - remove->width(), 0);
    remove->setObjectName(QStringLiteral("feedback.picture.remove.%1").arg(i));
    const QString removeName = removeLabel(shown.kind);
    if (remove->accessibleName() != removeName) {
      remove->setAccessibleName(removeName);
    }
  }
  for (QAbstractButton* gone : std::as_const(tileOf_)) {
    gone->hide();
    gone->setObjectName(QString());
    // Without a parent the tile is out of reach of decoded and setImage, though it lives until
    // control returns to the event loop.
    gone->setParent(nullptr);
    gone->deleteLater();
  }
  tileOf_ = kept;
  shownIds_.clear();
  for (const Content& shown : contents) {
    shownIds_.append(shown.id);
  }

  // A widget takes one layout at a time, so the old one must go first; deleting it leaves its
  // tiles alive.
  delete tiles_->layout();
  QLayout* layout = nullptr;
  if (grid_) {
    auto* grid = new QGridLayout(tiles_);
    grid->setSpacing(tileSpacing);
    grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout = grid;
  } else {
    auto* row = new QHBoxLayout(tiles_);
    row->setSpacing(tileSpacing);
    row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout = row;
  }
  layout->setContentsMargins(0, 0, 0, 0);
  // Tab goes from the add row through the tiles in the order they show, then on to what
  // follows the section.
  QWidget* previous = before;
  for (int i = 0; i < count; ++i) {
    PictureTile* tile = ordered[i];
    if (grid_) {
      static_cast<QGridLayout*>(layout)->addWidget(tile, i / 2, i % 2);
    } else {
      layout->addWidget(tile);
    }
    QWidget::setTabOrder(previous, tile);
    QWidget* remove = tile->findChild<RemoveButton*>();
    QWidget::setTabOrder(tile, remove);
    previous = remove;
  }
  // The strip scrolls sideways inside the composer's column when the tiles are wider than it.
  const int columns = grid_ ? std::min(count, 2) : count;
  const int rows = grid_ ? (count + 1) / 2 : std::min(count, 1);
  // Three grid tiles with rows of 150 and 120 make a height of 280, the 10 between them included;
  // no tiles make 0.
  int height = std::max(rows - 1, 0) * tileSpacing;
  for (int row = 0; row < rows; ++row) {
    height += heights[row];
  }
  const QSize content(columns * qRound(tileWidth_) + std::max(columns - 1, 0) * tileSpacing,
                      height);
  for (PictureTile* tile : ordered) {
    tile->show();
  }
  tiles_->resize(content);
  setFixedHeight(content.height());
  setVisible(count > 0);
}

}  // namespace FeedbackWidgets
