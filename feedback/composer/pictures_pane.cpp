#include "pictures_pane.hpp"

#include "clipboard_reader.hpp"
#include "composer_internal.hpp"
#include "continuity.hpp"
#include "look/look.hpp"
#include "markup_view.hpp"
#include "widgets.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIconEngine>
#include <QImageReader>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QShortcut>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <memory>

#include "delivery/delivery.hpp"
#include "platform/platform.hpp"

using FeedbackStyle::colors;
using FeedbackStyle::Text;
using FeedbackStyle::withOpacity;
using Source = FeedbackPicture::Source;

// ---- FeedbackAddLabel -------------------------------------------------------------------------

namespace {
const char* const symbolOnlyProperty = "feedback.addLabel.symbolOnly";
}

bool FeedbackAddLabel::symbolOnlyOn(const QWidget* button) {
  return button->property(symbolOnlyProperty).toBool();
}

void FeedbackAddLabel::setSymbolOnly(QWidget* button, bool symbolOnly) {
  if (symbolOnlyOn(button) == symbolOnly) {
    return;
  }
  button->setProperty(symbolOnlyProperty, symbolOnly);
  button->updateGeometry();
  button->update();
}

bool FeedbackAddLabel::titlesFit(const QList<int>& widths, int spacing, int room) {
  int total = 0;
  for (int width : widths) {
    total += (total > 0 ? spacing : 0) + width;
  }
  return total <= room;
}

QSize FeedbackAddLabel::sizeHint() const {
  if (symbolOnly) {
    return {44, 44};
  }
  const QFontMetrics metrics(FeedbackStyle::font(Text::subheadline, QFont::Medium));
  return {14 + 15 + 6 + metrics.horizontalAdvance(title) + 14, 44};
}

void FeedbackAddLabel::paint(QPainter& painter, const QRectF& rect, bool down, bool focused,
                             bool bordered) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF capsule = rect.adjusted(0.5, 4.5, -0.5, -4.5);
  QColor border = Qt::transparent;
  double borderWidth = 0;
  if (focused) {
    border = withOpacity(accent, 0.8);
    borderWidth = 2;
  } else if (bordered) {
    border = withOpacity(accent, 0.45);
    borderWidth = 1;
  }
  FeedbackStyle::paintBox(painter, capsule, capsule.height() / 2,
                          withOpacity(accent, down ? 0.2 : 0.12), border, borderWidth);
  const qreal ratio = painter.device()->devicePixelRatioF();
  const QPixmap icon = FeedbackSymbols::pixmap(symbol, accent, 15, ratio);
  if (symbolOnly) {
    painter.drawPixmap(rect.center() - QPointF(7.5, 7.5), icon);
    painter.restore();
    return;
  }
  painter.drawPixmap(QPointF(rect.left() + 14, rect.top() + (rect.height() - 15) / 2.0), icon);
  painter.setFont(FeedbackStyle::font(Text::subheadline, QFont::Medium));
  painter.setPen(accent);
  painter.drawText(QRectF(rect.left() + 14 + 15 + 6, rect.top(), rect.width(), rect.height()),
                   Qt::AlignVCenter, title);
  painter.restore();
}

namespace FeedbackWidgets {

namespace {

// Largest edge of a tile's decoded picture: a 200-point tile at pixel ratio 3.
constexpr int thumbnailEdge = 640;
// Largest edge decoded for the markup editor.
constexpr int editorEdge = 4096;
// A tile's first small decode runs ahead of conversions queued for the workers.
constexpr int previewPriority = 1;

QString droppedNote(int dropped) {
  return QStringLiteral("A report holds %1 pictures; %2 didn't fit.")
      .arg(FeedbackPictureRules::maxPictures)
      .arg(dropped);
}

QString unreadableNote(int unreadable) {
  return unreadable == 1
             ? QStringLiteral("1 picture couldn't be read and was left out.")
             : QStringLiteral("%1 pictures couldn't be read and were left out.").arg(unreadable);
}

bool offersPicture(const QMimeData* mime) {
  if (mime == nullptr) {
    return false;
  }
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) {
      return true;
    }
  }
  const QStringList formats = mime->formats();
  return mime->hasImage() || std::any_of(formats.begin(), formats.end(), [](const QString& f) {
           return f.startsWith(QLatin1String("image/"));
         });
}

// The note under the tiles. Screen readers meet it as an alert, read out as it appears.
class NoteLabel : public QLabel {
 public:
  using QLabel::QLabel;
};

class NoteAccessible : public QAccessibleWidget {
 public:
  explicit NoteAccessible(NoteLabel* label) : QAccessibleWidget(label, QAccessible::AlertMessage) {}
  QString text(QAccessible::Text kind) const override {
    return kind == QAccessible::Name ? static_cast<QLabel*>(widget())->text()
                                     : QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* noteAccessible(const QString&, QObject* object) {
  auto* note = dynamic_cast<NoteLabel*>(object);
  return note != nullptr ? new NoteAccessible(note) : nullptr;
}

NoteLabel* makeNoteLabel(QWidget* parent) {
  static const bool installed = [] {
    QAccessible::installFactory(&noteAccessible);
    return true;
  }();
  Q_UNUSED(installed);
  auto* note = new NoteLabel(parent);
  note->setFont(FeedbackStyle::font(Text::caption));
  note->setTextFormat(Qt::PlainText);
  note->setForegroundRole(QPalette::PlaceholderText);
  return note;
}

// A file manager's copy: addresses of files named as pictures (with their paths as text).
bool copiesPictureFiles(const QMimeData* mime) {
  if (mime == nullptr) {
    return false;
  }
  const QMimeDatabase types;
  const QList<QUrl> urls = mime->urls();
  return std::any_of(urls.begin(), urls.end(), [&](const QUrl& url) {
    return url.isLocalFile() &&
           types.mimeTypeForFile(url.toLocalFile(), QMimeDatabase::MatchExtension)
               .name()
               .startsWith(QLatin1String("image/"));
  });
}

// Lays its widgets out left to right at their natural sizes and wraps onto the next line when
// the width runs out, so every add button shows whole at every width.
class WrapLayout : public QLayout {
 public:
  WrapLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~WrapLayout() override {
    while (QLayoutItem* item = takeAt(0)) {
      delete item;
    }
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    arrange(rect, true);
  }
  // One line of everything: what the row would take with room enough.
  QSize sizeHint() const override {
    int width = 0;
    int height = 0;
    for (QLayoutItem* item : shown()) {
      width += (width > 0 ? spacing_ : 0) + item->sizeHint().width();
      height = std::max(height, item->sizeHint().height());
    }
    return {width, height};
  }
  // The widest button: the row never gets narrower than one button.
  QSize minimumSize() const override {
    QSize least;
    for (QLayoutItem* item : shown()) {
      least = least.expandedTo(item->sizeHint());
    }
    return least;
  }

 private:
  QList<QLayoutItem*> shown() const {
    QList<QLayoutItem*> list;
    for (QLayoutItem* item : items_) {
      if (!item->isEmpty()) {
        list.append(item);
      }
    }
    return list;
  }
  int arrange(const QRect& rect, bool place) const {
    int x = rect.left();
    int y = rect.top();
    int lineHeight = 0;
    for (QLayoutItem* item : shown()) {
      const QSize size = item->sizeHint();
      if (x > rect.left() && x + size.width() > rect.right() + 1) {
        x = rect.left();
        y += lineHeight + spacing_;
        lineHeight = 0;
      }
      if (place) {
        item->setGeometry(QRect(QPoint(x, y), size));
      }
      x += size.width() + spacing_;
      lineHeight = std::max(lineHeight, size.height());
    }
    return y + lineHeight - rect.top();
  }

  QList<QLayoutItem*> items_;
  int spacing_;
};

class AddButton : public QAbstractButton {
 public:
  AddButton(const QString& title, QString symbol, QWidget* parent, bool bordered = false)
      : QAbstractButton(parent), symbol_(std::move(symbol)), bordered_(bordered) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(title);
    setToolTip(title);
  }
  QSize sizeHint() const override { return label().sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Paste steps back while the clipboard holds no picture.
    const bool ownChoice = parentWidget() == nullptr || parentWidget()->isEnabled();
    painter.setOpacity(!isEnabled() && ownChoice ? 0.45 : 1.0);
    label().paint(painter, rect(), isDown(), hasFocus(), bordered_);
  }

 private:
  FeedbackAddLabel label() const {
    return {text(), symbol_, colors(this).accent, FeedbackAddLabel::symbolOnlyOn(this)};
  }
  QString symbol_;
  bool bordered_;
};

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

struct PicturesPane::Incoming {
  QByteArray bytes;
  QString path;
  QImage image;

  std::optional<QByteArray> forReport() const {
    if (!path.isEmpty()) {
      return Feedback::pictureFromFile(path);
    }
    return image.isNull() ? Feedback::pictureForReport(bytes) : Feedback::pictureForReport(image);
  }

  // The tile's picture as the report's JPEG will show it, decoded at the tile's size (a JPEG at
  // a reduced scale, for a fraction of a full decode); null when it does not decode.
  QImage preview() const {
    if (!image.isNull()) {
      const bool large = image.width() > thumbnailEdge || image.height() > thumbnailEdge;
      return FeedbackPlatform::onWhite(large ? image.scaled(thumbnailEdge, thumbnailEdge,
                                                            Qt::KeepAspectRatio,
                                                            Qt::SmoothTransformation)
                                             : image);
    }
    const std::optional<QByteArray> data =
        path.isEmpty() ? std::optional<QByteArray>(bytes) : Feedback::readPictureFile(path);
    auto source = data ? FeedbackPlatform::ImageSource::open(*data) : std::nullopt;
    auto decoded = source ? source->thumbnail(thumbnailEdge) : std::nullopt;
    return decoded ? FeedbackPlatform::onWhite(*decoded) : QImage();
  }
};

PicturesPane::PicturesPane(QList<FeedbackPicture> pictures,
                           std::optional<QByteArray> offeredSnapshot, QWidget* parent)
    : QWidget(parent),
      pictures_(std::move(pictures)),
      offered_(std::move(offeredSnapshot)),
      countLabel_(makeLabel({}, FeedbackStyle::font(Text::caption), true, this)),
      caption_(makeLabel({}, FeedbackStyle::font(Text::caption), true, this)),
      addRow_(new QWidget(this)),
      buttons_(new QWidget(addRow_)),
      strip_(new QScrollArea(this)),
      tiles_(new QWidget),
      noteLabel_(makeNoteLabel(this)) {
  setObjectName(QStringLiteral("feedback.pictures"));
  setAccessibleName(QStringLiteral("Pictures"));
  countLabel_->setObjectName(QStringLiteral("feedback.pictures.count"));
  caption_->setObjectName(QStringLiteral("feedback.pictures.caption"));
  caption_->setWordWrap(true);
  noteLabel_->setObjectName(QStringLiteral("feedback.pictures.note"));
  noteLabel_->setWordWrap(true);
  noteLabel_->hide();

  paste_ =
      new AddButton(QStringLiteral("Paste"), QStringLiteral("doc.on.clipboard"), buttons_, true);
  paste_->setObjectName(QStringLiteral("feedback.pictures.paste"));
  paste_->setAccessibleDescription(QStringLiteral("Adds the picture you copied."));
  connect(paste_, &QAbstractButton::clicked, this, &PicturesPane::paste);
  photos_ = new AddButton(QStringLiteral("Photos"), QStringLiteral("photo.on.rectangle"), buttons_);
  photos_->setObjectName(QStringLiteral("feedback.attach.photos"));
  photos_->setAccessibleDescription(QStringLiteral("Opens your pictures folder to choose from."));
  connect(photos_, &QAbstractButton::clicked, this, &PicturesPane::choosePhotos);
  iphone_ = new FeedbackContinuityButton(
      [this](QByteArray bytes) { addPictures({bytes}, Source::library); }, &Feedback::pictureData,
      buttons_);
  file_ = new AddButton(QStringLiteral("File"), QStringLiteral("folder"), buttons_);
  file_->setObjectName(QStringLiteral("feedback.attach.file"));
  file_->setAccessibleDescription(QStringLiteral("Opens a file chooser for pictures."));
  connect(file_, &QAbstractButton::clicked, this, &PicturesPane::chooseFile);
  sketch_ = new AddButton(QStringLiteral("Sketch"), QStringLiteral("scribble"), buttons_);
  sketch_->setObjectName(QStringLiteral("feedback.attach.sketch"));
  sketch_->setAccessibleDescription(
      QStringLiteral("Opens a blank page to draw what you have in mind."));
  connect(sketch_, &QAbstractButton::clicked, this, &PicturesPane::startSketch);
  restore_ =
      new AddButton(QStringLiteral("This screen"), QStringLiteral("rectangle.dashed"), buttons_);
  restore_->setObjectName(QStringLiteral("feedback.attach.restore"));
  restore_->setAccessibleDescription(
      QStringLiteral("Adds the snapshot of the screen you were on."));
  connect(restore_, &QAbstractButton::clicked, this, &PicturesPane::restoreSnapshot);

  buttons_->setObjectName(QStringLiteral("feedback.pictures.add"));
  auto* row = new WrapLayout(buttons_, 8);
  for (QWidget* button : {static_cast<QWidget*>(paste_), static_cast<QWidget*>(photos_),
                          static_cast<QWidget*>(iphone_), static_cast<QWidget*>(file_),
                          static_cast<QWidget*>(sketch_), static_cast<QWidget*>(restore_)}) {
    row->addWidget(button);
  }
  auto* addColumn = new QVBoxLayout(addRow_);
  addColumn->setContentsMargins(0, 0, 0, 0);
  addColumn->setSpacing(6);
  addColumn->addWidget(buttons_);
  addColumn->addWidget(makeLabel(QStringLiteral("Or drop or paste a picture anywhere here."),
                                 FeedbackStyle::font(Text::caption), true, addRow_));
  addRow_->setGraphicsEffect(new QGraphicsOpacityEffect(addRow_));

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
  titleRow->addWidget(countLabel_, 0, Qt::AlignBaseline);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addLayout(titleRow);
  column->addWidget(caption_);
  column->addWidget(addRow_);
  column->addWidget(strip_);
  column->addWidget(noteLabel_);

  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
          &PicturesPane::refreshControls);
  rebuild();
}

PicturesPane::~PicturesPane() {
  if (sheet_) {
    sheet_->close();
  }
  if (fileDialog_) {
    fileDialog_->deleteLater();
  }
}

QString PicturesPane::removeLabel(const QString& kind) {
  // "This screen" brings its own determiner: "Remove the this screen picture" reads badly.
  if (kind.startsWith(QLatin1String("This "))) {
    return QStringLiteral("Remove the picture of ") + kind.toLower();
  }
  return QStringLiteral("Remove the ") + kind.toLower() + QStringLiteral(" picture");
}

QString PicturesPane::kind(const FeedbackPicture& picture) {
  if (picture.edited) {
    return QStringLiteral("Marked up");
  }
  return FeedbackPicture::label(picture.source);
}

bool PicturesPane::tilesDecoded() const {
  const auto tiles = tiles_->findChildren<PictureTile*>(Qt::FindDirectChildrenOnly);
  return std::all_of(tiles.begin(), tiles.end(),
                     [](PictureTile* t) { return t->objectName().isEmpty() || t->decoded(); });
}

// ---- Adding -----------------------------------------------------------------------------------

void PicturesPane::addPictures(const QList<QByteArray>& list, Source source) {
  if (list.isEmpty()) {
    return;
  }
  const auto added = FeedbackPictureRules::adding(list, source, pictures_);
  setNote(added.dropped > 0 ? std::optional<QString>(droppedNote(added.dropped)) : std::nullopt);
  setPictures(added.pictures);
}

void PicturesPane::convert(QList<Incoming> items, Source source, bool oneByOne) {
  if (items.isEmpty()) {
    return;
  }
  QPointer<PicturesPane> self(this);
  QList<QUuid> ids;
  for (const Incoming& item : items) {
    const QUuid id = QUuid::createUuid();
    arriving_.append({id, source, {}});
    ids.append(id);
    pictureWorkers()->start(
        [self, id, item] {
          const QImage preview = item.preview();
          QMetaObject::invokeMethod(qApp, [self, id, preview] {
            if (self) {
              self->previewed(id, preview);
            }
          });
        },
        previewPriority);
  }
  // A preview and a conversion for each.
  pending_ += 2 * int(items.size());
  // Each finished picture is handed to the main thread on its own or with the rest.
  auto deliver = [self](QList<Converted> results) {
    QMetaObject::invokeMethod(qApp, [self, results = std::move(results)] {
      if (self) {
        self->converted(results);
      }
    });
  };
  pictureWorkers()->start([items = std::move(items), ids, oneByOne, deliver] {
    QList<Converted> results;
    for (qsizetype i = 0; i < items.size(); ++i) {
      Converted done{ids[i], items[i].forReport()};
      if (oneByOne) {
        deliver({done});
      } else {
        results.append(std::move(done));
      }
    }
    if (!oneByOne) {
      deliver(std::move(results));
    }
  });
}

void PicturesPane::previewed(const QUuid& id, const QImage& preview) {
  --pending_;
  auto arrival = std::find_if(arriving_.begin(), arriving_.end(),
                              [&](const Arrival& a) { return a.id == id; });
  if (arrival == arriving_.end() || preview.isNull()) {
    return;
  }
  arrival->preview = preview;
  rebuild();
}

void PicturesPane::converted(const QList<Converted>& results) {
  pending_ -= int(results.size());
  // One conversion's pictures all came the same way.
  Source source = Source::pasted;
  QList<QByteArray> kept;
  QList<std::pair<QByteArray, QImage>> previews;
  std::optional<QByteArray> toEdit;
  int unreadable = 0;
  for (const Converted& result : results) {
    auto arrival = std::find_if(arriving_.begin(), arriving_.end(),
                                [&](const Arrival& a) { return a.id == result.id; });
    if (arrival == arriving_.end()) {
      // Removed on its way.
      continue;
    }
    source = arrival->source;
    if (result.picture) {
      kept.append(*result.picture);
      previews.append({*result.picture, arrival->preview});
    } else {
      ++unreadable;
    }
    if (editOnArrival_ == result.id) {
      toEdit = result.picture;
      editOnArrival_.reset();
    }
    arriving_.erase(arrival);
  }
  if (!kept.isEmpty()) {
    const auto added = FeedbackPictureRules::adding(kept, source, pictures_);
    QStringList notes;
    if (added.dropped > 0) {
      notes << droppedNote(added.dropped);
    }
    if (unreadable > 0) {
      notes << unreadableNote(unreadable);
    }
    setNote(notes.isEmpty() ? std::nullopt : std::optional<QString>(notes.join(QLatin1Char(' '))));
    // The tile keeps the picture it showed on the way: no second decode, no flicker.
    for (const FeedbackPicture& picture : added.pictures) {
      for (const auto& [data, preview] : previews) {
        if (picture.data == data && !preview.isNull() && !thumbnails_.contains(picture.id)) {
          thumbnails_.insert(picture.id, {data, preview});
        }
      }
    }
    setPictures(added.pictures);
  } else {
    if (unreadable > 0) {
      setNote(unreadableNote(unreadable));
    }
    rebuild();
  }
  if (toEdit) {
    for (const FeedbackPicture& picture : pictures_) {
      if (picture.data == *toEdit) {
        openEditor(picture.id);
      }
    }
  }
  settleWaiters();
  emit picturesChanged();
}

QList<const PicturesPane::Arrival*> PicturesPane::shownArrivals() const {
  QList<const Arrival*> shown;
  for (const Arrival& arrival : arriving_) {
    if (!arrival.preview.isNull() &&
        pictures_.size() + shown.size() < FeedbackPictureRules::maxPictures) {
      shown.append(&arrival);
    }
  }
  return shown;
}

int PicturesPane::shownCount() const {
  return int(pictures_.size() + shownArrivals().size());
}

void PicturesPane::whenArrived(std::function<void()> then) {
  arrivalWaiters_.append(std::move(then));
  settleWaiters();
}

void PicturesPane::settleWaiters() {
  if (!arriving_.isEmpty()) {
    return;
  }
  const QList<std::function<void()>> waiters = std::exchange(arrivalWaiters_, {});
  for (const auto& then : waiters) {
    then();
  }
}

bool PicturesPane::received(const QMimeData* mime) {
  if (!offersPicture(mime)) {
    return false;
  }
  // The content is only valid now, on the main thread: copy what it offers and convert later.
  QList<Incoming> items;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) {
      items.append({{}, url.toLocalFile(), {}});
    }
  }
  if (items.isEmpty() && readAside(mime)) {
    return true;
  }
  if (items.isEmpty()) {
    if (auto pasted = FeedbackPastedImage::fromMimeData(mime)) {
      items.append({pasted->data, {}, {}});
    } else if (mime->hasImage()) {
      items.append({{}, {}, qvariant_cast<QImage>(mime->imageData())});
    }
  }
  convert(std::move(items), Source::pasted, true);
  return true;
}

bool PicturesPane::readAside(const QMimeData* mime) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (QGuiApplication::platformName() != QLatin1String("xcb") || mime != clipboard->mimeData() ||
      clipboard->ownsClipboard()) {
    return false;
  }
  QStringList formats = mime->formats();
  formats.removeIf([](const QString& f) { return !f.startsWith(QLatin1String("image/")); });
  if (formats.isEmpty()) {
    return false;
  }
  // Read, decoded for the tile and converted on a worker, through a display connection of the
  // worker's own; the tile shows once its small decode is ready, as for a drop.
  const QUuid id = QUuid::createUuid();
  arriving_.append({id, Source::pasted, {}});
  pending_ += 2;
  QPointer<PicturesPane> self(this);
  pictureWorkers()->start([self, id, formats, display = qgetenv("DISPLAY")] {
    const std::optional<QByteArray> bytes = FeedbackClipboard::read(display, formats);
    const Incoming item{bytes.value_or(QByteArray()), {}, {}};
    // The conversion goes on beside the tile's small decode, as for a drop.
    pictureWorkers()->start([self, id, item, read = bytes.has_value()] {
      const Converted done{id, read ? item.forReport() : std::nullopt};
      QMetaObject::invokeMethod(qApp, [self, done] {
        if (self) {
          self->converted({done});
        }
      });
    });
    const QImage preview = bytes ? item.preview() : QImage();
    QMetaObject::invokeMethod(qApp, [self, id, preview] {
      if (self) {
        self->previewed(id, preview);
      }
    });
  });
  return true;
}

void PicturesPane::paste() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (!offersPicture(mime)) {
    return;
  }
  if (!copiesPictureFiles(mime) && readAside(mime)) {
    return;
  }
  QList<Incoming> items;
  if (auto pasted = FeedbackPastedImage::fromMimeData(mime)) {
    items.append({pasted->data, {}, {}});
  } else if (mime->hasImage()) {
    items.append({{}, {}, qvariant_cast<QImage>(mime->imageData())});
  }
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) {
      items.append({{}, url.toLocalFile(), {}});
    }
  }
  convert(std::move(items), Source::pasted, false);
}

namespace {

// A picture file's small decode as its icon: decoded on a picture worker the first time the
// icon is drawn, a plain tile until then; the view is repainted once it is ready.
class ThumbnailEngine : public QIconEngine {
 public:
  struct Decode {
    QString path;
    QPointer<QWidget> view;
    std::atomic<bool> started = false;
    QImage image;  // written once on the main thread
  };
  explicit ThumbnailEngine(std::shared_ptr<Decode> decode) : decode_(std::move(decode)) {}
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    if (decode_->image.isNull()) {
      start();
      painter->fillRect(rect, withOpacity(Qt::gray, 0.2));
      return;
    }
    const QImage& image = decode_->image;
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
    if (decode_->started.exchange(true)) {
      return;
    }
    pictureWorkers()->start([decode = decode_] {
      QImageReader reader(decode->path);
      reader.setAutoTransform(true);
      if (const QSize size = reader.size(); size.isValid()) {
        reader.setScaledSize(
            size.scaled(decodeEdge, decodeEdge, Qt::KeepAspectRatio).expandedTo({1, 1}));
      }
      QImage image = QFileInfo(decode->path).size() <= maxFileBytes ? reader.read() : QImage();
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
  auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
  // The provider lives as long as the dialog; the dialog does not own it.
  auto* icons = new ThumbnailIcons(list != nullptr ? list->viewport() : nullptr);
  QObject::connect(dialog, &QObject::destroyed, [icons] { delete icons; });
  dialog->setIconProvider(icons);
  dialog->setViewMode(QFileDialog::List);
  if (list != nullptr) {
    list->setViewMode(QListView::IconMode);
    list->setIconSize({96, 96});
    list->setGridSize({120, 132});
    list->setResizeMode(QListView::Adjust);
    list->setWordWrap(true);
  }
}

QFileDialog* pictureDialog(QWidget* parent, const QString& title, const QString& folder) {
  auto* dialog = new QFileDialog(parent->window(), title, folder);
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
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  return dialog;
}

// Shows the dialog with the keys; without a window manager only once it is mapped.
void showDialog(QFileDialog* dialog) {
  dialog->show();
  dialog->activateWindow();
  QTimer::singleShot(100, dialog, [dialog] { dialog->activateWindow(); });
}

}  // namespace

void PicturesPane::chooseFile() {
  if (fileDialog_) {
    fileDialog_->raise();
    return;
  }
  fileDialog_ = pictureDialog(this, QStringLiteral("Choose pictures to send with your feedback"),
                              QDir::homePath());
  fileDialog_->setObjectName(QStringLiteral("feedback.attach.file.dialog"));
  connect(fileDialog_, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
    QList<Incoming> items;
    for (const QString& path : files) {
      items.append({{}, path, {}});
    }
    convert(std::move(items), Source::library, false);
  });
  showDialog(fileDialog_);
}

void PicturesPane::choosePhotos() {
  if (fileDialog_) {
    fileDialog_->raise();
    return;
  }
  const int limit = FeedbackPictureRules::pickerLimit(int(pictures_.size()));
  QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
    folder = QDir::homePath();
  }
  fileDialog_ = pictureDialog(this,
                              limit == 1 ? QStringLiteral("Choose a photo")
                                         : QStringLiteral("Choose up to %1 photos").arg(limit),
                              folder);
  fileDialog_->setObjectName(QStringLiteral("feedback.attach.photos.dialog"));
  showThumbnails(fileDialog_);
  // The dialog cannot stop a person picking more than the room left: what does not fit is
  // left out with the note that says so.
  connect(fileDialog_, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
    QList<Incoming> items;
    for (const QString& path : files) {
      items.append({{}, path, {}});
    }
    convert(std::move(items), Source::library, false);
  });
  showDialog(fileDialog_);
}

void PicturesPane::startSketch() {
  if (sheet_) {
    return;
  }
  sketching_ = true;
  QPointer<PicturesPane> self(this);
  sheet_ = presentMarkupSheet(
      this, FeedbackMarkup::blankPage(), true,
      [self](QByteArray bytes) {
        if (self) {
          self->sketching_ = false;
          self->addPictures({bytes}, Source::sketch);
        }
      },
      [self] {
        if (self) {
          self->sketching_ = false;
          emit self->picturesChanged();
        }
      });
  connect(sheet_, &QObject::destroyed, this, [this] { sketching_ = false; });
  emit picturesChanged();
}

// ---- Removing, restoring, marking up ----------------------------------------------------------

void PicturesPane::removePicture(const QUuid& id) {
  // The keys stay in the section: on the next tile, else the one before, else the add row.
  QAbstractButton* tile = tileOf_.value(id);
  QWidget* focus = QApplication::focusWidget();
  const bool focused =
      tile != nullptr && focus != nullptr && (focus == tile || tile->isAncestorOf(focus));
  const int index = int(shownIds_.indexOf(id));
  const auto refocus = qScopeGuard([this, focused, index] {
    if (focused) {
      focusNear(index);
    }
  });
  if (arriving_.removeIf([&](const Arrival& a) { return a.id == id; }) > 0) {
    if (editOnArrival_ == id) {
      editOnArrival_.reset();
    }
    setNote(std::nullopt);
    rebuild();
    settleWaiters();
    return;
  }
  std::optional<FeedbackPicture> removed;
  for (const FeedbackPicture& picture : pictures_) {
    if (picture.id == id) {
      removed = picture;
    }
  }
  QList<FeedbackPicture> rest = pictures_;
  rest.removeIf([&](const FeedbackPicture& picture) { return picture.id == id; });
  if (removed && removed->source == Source::snapshot && !removed->edited) {
    offered_ = removed->data;
  }
  setNote(std::nullopt);
  setPictures(rest);
}

void PicturesPane::focusNear(int index) {
  if (!shownIds_.isEmpty()) {
    const QUuid id = shownIds_.value(std::min<int>(index, int(shownIds_.size()) - 1));
    tileOf_.value(id)->setFocus(Qt::TabFocusReason);
    return;
  }
  for (QAbstractButton* button :
       {paste_, photos_, static_cast<QAbstractButton*>(iphone_), file_, sketch_, restore_}) {
    if (button->isVisibleTo(this) && button->isEnabled()) {
      button->setFocus(Qt::TabFocusReason);
      return;
    }
  }
}

void PicturesPane::restoreSnapshot() {
  if (!offered_) {
    return;
  }
  const QByteArray snapshot = *offered_;
  offered_.reset();
  addPictures({snapshot}, Source::snapshot);
  rebuild();
}

void PicturesPane::setAboutAnotherApp(bool another) {
  aboutAnotherApp_ = another;
  refreshControls();
}

void PicturesPane::followSubject(bool anotherApp) {
  setAboutAnotherApp(anotherApp);
  if (anotherApp) {
    for (const FeedbackPicture& picture : pictures_) {
      if (picture.source == Source::snapshot && !picture.edited) {
        offered_ = picture.data;
        QList<FeedbackPicture> rest = pictures_;
        rest.removeIf([&](const FeedbackPicture& p) { return p.id == picture.id; });
        setPictures(rest);
        return;
      }
    }
    return;
  }
  const bool holdsSnapshot = std::any_of(pictures_.begin(), pictures_.end(), [](const auto& p) {
    return p.source == Source::snapshot;
  });
  if (offered_ && !holdsSnapshot) {
    QList<FeedbackPicture> list = pictures_;
    list.prepend(FeedbackPicture{QUuid::createUuid(), *offered_, Source::snapshot, false});
    offered_.reset();
    setPictures(list);
  }
}

void PicturesPane::openEditor(const QUuid& id) {
  if (sheet_ || editing_) {
    return;
  }
  if (std::any_of(arriving_.begin(), arriving_.end(),
                  [&](const Arrival& a) { return a.id == id; })) {
    editOnArrival_ = id;
    return;
  }
  auto found = std::find_if(pictures_.begin(), pictures_.end(),
                            [&](const FeedbackPicture& p) { return p.id == id; });
  if (found == pictures_.end()) {
    return;
  }
  editing_ = EditingPicture::opening(*found);
  ++pending_;
  QPointer<PicturesPane> self(this);
  pictureWorkers()->start([self, editing = *editing_] {
    QImage image;
    if (auto source = FeedbackPlatform::ImageSource::open(editing.data)) {
      image = source->thumbnail(editorEdge).value_or(QImage());
    }
    QMetaObject::invokeMethod(qApp, [self, editing, image] {
      if (!self) {
        return;
      }
      --self->pending_;
      if (self->editing_ != editing) {
        return;
      }
      if (image.isNull()) {
        self->editing_.reset();
        self->setNote(QStringLiteral("That picture couldn't be opened for marking up."));
        emit self->picturesChanged();
        return;
      }
      const QUuid id = editing.id;
      QPointer<PicturesPane> pane = self;
      self->sheet_ = presentMarkupSheet(
          self, image, editing.sketch,
          [pane, id](QByteArray bytes) {
            if (pane) {
              pane->edited(id, bytes);
            }
          },
          [pane] {
            if (pane) {
              pane->editing_.reset();
              emit pane->picturesChanged();
            }
          },
          // Used without a mark, the picture keeps its own bytes: nothing re-encoded.
          [pane] {
            if (pane) {
              pane->editing_.reset();
              emit pane->picturesChanged();
            }
          });
      connect(self->sheet_, &QObject::destroyed, self, [pane] {
        if (pane) {
          pane->editing_.reset();
        }
      });
      emit self->picturesChanged();
    });
  });
}

void PicturesPane::edited(const QUuid& id, const QByteArray& bytes) {
  editing_.reset();
  setPictures(FeedbackPictureRules::applyingMarkup(pictures_, id, bytes));
}

// ---- Drops and the paste key ------------------------------------------------------------------

void PicturesPane::acceptPicturesOn(QWidget* content) {
  content->setAcceptDrops(true);
  content->installEventFilter(this);
  // Text fields paste their own text; a picture on the clipboard comes here instead. A text
  // box's drags reach its viewport, not the box.
  for (QPlainTextEdit* field : content->findChildren<QPlainTextEdit*>()) {
    field->installEventFilter(this);
    field->viewport()->installEventFilter(this);
  }
  for (QWidget* field : content->findChildren<QLineEdit*>()) {
    field->installEventFilter(this);
  }
  auto* pasteKey = new QShortcut(QKeySequence::Paste, content);
  pasteKey->setContext(Qt::WidgetWithChildrenShortcut);
  connect(pasteKey, &QShortcut::activated, this,
          [this] { received(QGuiApplication::clipboard()->mimeData()); });
}

bool PicturesPane::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (offersPicture(drag->mimeData())) {
        drag->acceptProposedAction();
        return true;
      }
      break;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (received(drop->mimeData())) {
        drop->acceptProposedAction();
        return true;
      }
      break;
    }
    // A text field's paste key brings a picture when the clipboard holds one, or copied
    // picture files, in place of text. The field keeps the key from the composer's shortcut.
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      const QMimeData* clipboard = QGuiApplication::clipboard()->mimeData();
      if (key->matches(QKeySequence::Paste) &&
          (qobject_cast<QPlainTextEdit*>(watched) || qobject_cast<QLineEdit*>(watched)) &&
          offersPicture(clipboard) && (!clipboard->hasText() || copiesPictureFiles(clipboard))) {
        if (event->type() == QEvent::KeyPress) {
          received(clipboard);
        }
        key->accept();
        return true;
      }
      break;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

// ---- Tiles ------------------------------------------------------------------------------------

void PicturesPane::useStrip(double tileWidth, double tileHeight) {
  if (!grid_ && tileWidth == tileWidth_ && tileHeight == tileHeight_) {
    return;
  }
  grid_ = false;
  tileWidth_ = tileWidth;
  tileHeight_ = tileHeight;
  rebuild();
}

void PicturesPane::useGrid(double tileWidth, double tileHeight) {
  if (grid_ && tileWidth == tileWidth_ && tileHeight == tileHeight_) {
    return;
  }
  grid_ = true;
  tileWidth_ = tileWidth;
  tileHeight_ = tileHeight;
  rebuild();
}

int PicturesPane::stripTop() const {
  return addRow_->geometry().bottom() + 1 + 8;
}

void PicturesPane::setPictures(QList<FeedbackPicture> pictures) {
  pictures_ = std::move(pictures);
  rebuild();
}

void PicturesPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitAddTitles();
}

void PicturesPane::fitAddTitles() {
  QList<int> widths;
  QList<QAbstractButton*> shown;
  for (QAbstractButton* button :
       {paste_, photos_, static_cast<QAbstractButton*>(iphone_), file_, sketch_, restore_}) {
    if (!button->isHidden()) {
      shown << button;
      widths << FeedbackAddLabel{button->text(), {}, {}}.sizeHint().width();
    }
  }
  const bool titles = FeedbackAddLabel::titlesFit(widths, 8, width());
  for (QAbstractButton* button : shown) {
    FeedbackAddLabel::setSymbolOnly(button, !titles);
  }
}

void PicturesPane::setNote(std::optional<QString> note) {
  note_ = std::move(note);
  noteLabel_->setText(note_.value_or(QString()));
  noteLabel_->setVisible(note_.has_value());
  if (note_) {
    QAccessibleEvent named(noteLabel_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
    QAccessibleEvent alert(noteLabel_, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    emit noteShown(noteLabel_);
  }
}

void PicturesPane::refreshControls() {
  const int count = shownCount();
  const bool full = count >= FeedbackPictureRules::maxPictures;
  countLabel_->setText(
      QStringLiteral("%1 of %2").arg(count).arg(FeedbackPictureRules::maxPictures));
  countLabel_->setVisible(count > 0);
  caption_->setText(
      count == 0
          ? QStringLiteral("Paste a screenshot, or add one from Photos.")
          : QStringLiteral("Tap a picture to mark it up, crop it, or hide something private."));
  restore_->setVisible(offered_.has_value() && !aboutAnotherApp_);
  fitAddTitles();
  addRow_->setEnabled(!full);
  static_cast<QGraphicsOpacityEffect*>(addRow_->graphicsEffect())->setOpacity(full ? 0.5 : 1.0);
  paste_->setEnabled(offersPicture(QGuiApplication::clipboard()->mimeData()));
}

void PicturesPane::decodeThumbnails() {
  for (const FeedbackPicture& picture : pictures_) {
    auto cached = thumbnails_.constFind(picture.id);
    if ((cached != thumbnails_.constEnd() && cached->data == picture.data) ||
        decoding_.contains(picture.id)) {
      continue;
    }
    decoding_.insert(picture.id);
    ++pending_;
    QPointer<PicturesPane> self(this);
    pictureWorkers()->start([self, id = picture.id, data = picture.data] {
      QImage image;
      if (auto source = FeedbackPlatform::ImageSource::open(data)) {
        image = source->thumbnail(thumbnailEdge).value_or(QImage());
      }
      QMetaObject::invokeMethod(qApp, [self, id, data, image] {
        if (!self) {
          return;
        }
        --self->pending_;
        self->decoding_.remove(id);
        auto held = std::find_if(self->pictures_.begin(), self->pictures_.end(),
                                 [&](const FeedbackPicture& p) { return p.id == id; });
        if (held == self->pictures_.end()) {
          return;
        }
        if (held->data != data) {
          self->decodeThumbnails();
          return;
        }
        if (image.isNull()) {
          // Never a broken tile: the picture goes, and the note says why.
          QList<FeedbackPicture> rest = self->pictures_;
          rest.removeIf([&](const FeedbackPicture& p) { return p.id == id; });
          self->setNote(unreadableNote(1));
          self->setPictures(rest);
          emit self->picturesChanged();
          return;
        }
        self->thumbnails_.insert(id, {data, image});
        if (self->grid_) {
          self->rebuild();  // the row fits the picture's proportions
        }
        for (PictureTile* tile : self->tiles_->findChildren<PictureTile*>()) {
          if (tile->property("pictureId").toUuid() == id) {
            tile->setImage(image);
          }
        }
        emit self->picturesChanged();
      });
    });
  }
  // Forget thumbnails of pictures that are gone.
  for (auto it = thumbnails_.begin(); it != thumbnails_.end();) {
    const QUuid id = it.key();
    const bool held = std::any_of(pictures_.begin(), pictures_.end(),
                                  [&](const FeedbackPicture& p) { return p.id == id; });
    it = held ? std::next(it) : thumbnails_.erase(it);
  }
}

int PicturesPane::gridTileHeight(const QImage& image) const {
  const int full = qRound(tileHeight_);
  if (image.isNull() || image.width() <= 0) {
    return full;
  }
  // Room for the remove button above the mark-up pill.
  constexpr int leastSize = 96;
  const int fitted = qRound(tileWidth_ * image.height() / image.width());
  return std::clamp(fitted, std::min(leastSize, full), full);
}

void PicturesPane::rebuild() {
  refreshControls();
  decodeThumbnails();
  // The pictures, then those on their way with their first small decode.
  struct TileContent {
    QUuid id;
    QString kind;
    QImage image;
  };
  QList<TileContent> contents;
  for (const FeedbackPicture& picture : pictures_) {
    auto cached = thumbnails_.constFind(picture.id);
    const bool fresh = cached != thumbnails_.constEnd() && cached->data == picture.data;
    contents.append({picture.id, kind(picture), fresh ? cached->image : QImage()});
  }
  for (const Arrival* arrival : shownArrivals()) {
    contents.append({arrival->id, FeedbackPicture::label(arrival->source), arrival->preview});
  }
  const int count = int(contents.size());

  // A tile lives as long as its picture, so a screen reader's objects for it stay valid. A
  // tile's own remove button may be what asked for this rebuild: gone tiles are deleted later.
  // In the grid a row is as tall as its taller picture needs at the column's width, within
  // the tile height: a landscape picture gets no tall tile with empty bands.
  QList<int> rowHeights;
  for (int i = 0; i < count; ++i) {
    const int height = grid_ ? gridTileHeight(contents[i].image) : qRound(tileHeight_);
    if (!grid_ || i % 2 == 0) {
      rowHeights.append(height);
    } else {
      rowHeights.last() = std::max(rowHeights.last(), height);
    }
  }
  QHash<QUuid, QAbstractButton*> kept;
  QList<PictureTile*> ordered;
  for (int i = 0; i < count; ++i) {
    const TileContent& shown = contents[i];
    const QSize tileSize(qRound(tileWidth_), rowHeights[grid_ ? i / 2 : 0]);
    auto* tile = static_cast<PictureTile*>(tileOf_.take(shown.id));
    RemoveButton* remove = nullptr;
    if (tile == nullptr) {
      tile = new PictureTile(shown.image, tileSize, tiles_);
      const QUuid id = shown.id;
      connect(tile, &QAbstractButton::clicked, this, [this, id] { openEditor(id); });
      remove = new RemoveButton(tile);
      remove->setObjectName(QStringLiteral("feedback.picture.remove"));
      connect(remove, &QAbstractButton::clicked, this, [this, id] { removePicture(id); });
    } else {
      remove = tile->findChild<RemoveButton*>();
      tile->setFixedSize(tileSize);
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
    gone->setParent(nullptr);
    gone->deleteLater();
  }
  tileOf_ = kept;
  shownIds_.clear();
  for (const TileContent& shown : contents) {
    shownIds_.append(shown.id);
  }

  delete tiles_->layout();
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
  // Tab goes from the add row through the tiles in the order they show, then on to what
  // follows the section.
  QWidget* previous = restore_;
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
  int height = std::max(rows - 1, 0) * 10;
  for (int row = 0; row < rows; ++row) {
    height += rowHeights[row];
  }
  const QSize content(columns * qRound(tileWidth_) + std::max(columns - 1, 0) * 10, height);
  for (PictureTile* tile : ordered) {
    tile->show();
  }
  tiles_->resize(content);
  strip_->setFixedHeight(content.height());
  strip_->setVisible(count > 0);
  emit picturesChanged();
}

}  // namespace FeedbackWidgets
