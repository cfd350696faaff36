#include "add_row.hpp"

#include "continuity.hpp"
#include "look/look.hpp"
#include "widgets.hpp"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "delivery/delivery.hpp"

using FeedbackStyle::colors;
using FeedbackStyle::Text;
using FeedbackStyle::withOpacity;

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

constexpr int buttonSpacing = 8;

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

}  // namespace

PicturesAddRow::PicturesAddRow(QWidget* parent) : QWidget(parent) {
  auto* row = new QWidget(this);  // the buttons, wrapping onto a second line
  row->setObjectName(QStringLiteral("feedback.pictures.add"));
  auto add = [row](const QString& title, const QString& symbol, const char* name,
                   const QString& description, bool bordered = false) {
    auto* button = new AddButton(title, symbol, row, bordered);
    button->setObjectName(QLatin1String(name));
    button->setAccessibleDescription(description);
    return button;
  };
  paste_ = add(QStringLiteral("Paste"), QStringLiteral("doc.on.clipboard"),
               "feedback.pictures.paste", QStringLiteral("Adds the picture you copied."), true);
  photos_ =
      add(QStringLiteral("Photos"), QStringLiteral("photo.on.rectangle"), "feedback.attach.photos",
          QStringLiteral("Opens your pictures folder to choose from."));
  iphone_ = new FeedbackContinuityButton([this](QByteArray bytes) { emit phonePicture(bytes); },
                                         &Feedback::pictureData, row);
  file_ = add(QStringLiteral("File"), QStringLiteral("folder"), "feedback.attach.file",
              QStringLiteral("Opens a file chooser for pictures."));
  sketch_ = add(QStringLiteral("Sketch"), QStringLiteral("scribble"), "feedback.attach.sketch",
                QStringLiteral("Opens a blank page to draw what you have in mind."));
  restore_ = add(QStringLiteral("This screen"), QStringLiteral("rectangle.dashed"),
                 "feedback.attach.restore",
                 QStringLiteral("Adds the snapshot of the screen you were on."));
  connect(paste_, &QAbstractButton::clicked, this, &PicturesAddRow::pasteClicked);
  connect(photos_, &QAbstractButton::clicked, this, &PicturesAddRow::photosClicked);
  connect(file_, &QAbstractButton::clicked, this, &PicturesAddRow::fileClicked);
  connect(sketch_, &QAbstractButton::clicked, this, &PicturesAddRow::sketchClicked);
  connect(restore_, &QAbstractButton::clicked, this, &PicturesAddRow::restoreClicked);

  auto* wrap = new WrapLayout(row, buttonSpacing);
  for (QAbstractButton* button : buttons()) {
    wrap->addWidget(button);
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(row);
  column->addWidget(makeLabel(QStringLiteral("Or drop or paste a picture anywhere here."),
                              FeedbackStyle::font(Text::caption), true, this));
  setGraphicsEffect(new QGraphicsOpacityEffect(this));
}

QList<QAbstractButton*> PicturesAddRow::buttons() const {
  return {paste_, photos_, static_cast<QAbstractButton*>(iphone_), file_, sketch_, restore_};
}

void PicturesAddRow::setRestoreShown(bool shown) {
  restore_->setVisible(shown);
}

void PicturesAddRow::setFull(bool full) {
  setEnabled(!full);
  static_cast<QGraphicsOpacityEffect*>(graphicsEffect())->setOpacity(full ? 0.5 : 1.0);
}

void PicturesAddRow::setPasteEnabled(bool enabled) {
  paste_->setEnabled(enabled);
}

void PicturesAddRow::fitTitles(int room) {
  QList<int> widths;
  QList<QAbstractButton*> shown;
  for (QAbstractButton* button : buttons()) {
    if (!button->isHidden()) {
      shown << button;
      widths << FeedbackAddLabel{button->text(), {}, {}}.sizeHint().width();
    }
  }
  const bool titles = FeedbackAddLabel::titlesFit(widths, buttonSpacing, room);
  for (QAbstractButton* button : shown) {
    FeedbackAddLabel::setSymbolOnly(button, !titles);
  }
}

QWidget* PicturesAddRow::lastButton() const {
  return restore_;
}

bool PicturesAddRow::focusFirst() {
  for (QAbstractButton* button : buttons()) {
    if (button->isVisibleTo(parentWidget()) && button->isEnabled()) {
      button->setFocus(Qt::TabFocusReason);
      return true;
    }
  }
  return false;
}

}  // namespace FeedbackWidgets
