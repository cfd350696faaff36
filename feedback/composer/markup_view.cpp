#include "markup_view.hpp"

#include "composer.hpp"
#include "look/look.hpp"
#include "picture_workers.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

using FeedbackStyle::Text;
using FeedbackStyle::withOpacity;

namespace FeedbackWidgets {
namespace {

void drawSymbolAt(QPainter& painter, const QString& symbol, const QColor& color, QPointF centre,
                  double size) {
  const QPixmap pixmap =
      FeedbackSymbols::pixmap(symbol, color, size, painter.device()->devicePixelRatioF());
  painter.drawPixmap(centre - QPointF(size / 2, size / 2), pixmap);
}

void paintFocusRing(QPainter& painter, const QRectF& rect, double radius) {
  painter.setPen(QPen(withOpacity(Qt::white, 0.7), 1.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
}

// A white symbol in a 44-point target; a checkable one carries a ring while it is selected.
class IconButton : public QAbstractButton {
 public:
  IconButton(QString symbol, QWidget* parent)
      : QAbstractButton(parent), symbol_(std::move(symbol)) {
    setFixedSize(44, 44);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.35);
    if (isChecked()) {
      painter.setPen(QPen(Qt::white, 2.5));
      painter.setBrush(withOpacity(Qt::white, 0.15));
      painter.drawEllipse(QRectF(rect()).adjusted(4, 4, -4, -4));
    }
    drawSymbolAt(painter, symbol_, Qt::white, QRectF(rect()).center(), 20);
    if (hasFocus()) {
      paintFocusRing(painter, rect(), 10);
    }
  }

 private:
  QString symbol_;
};

// "Cancel": white semibold text, at least 44 high.
class TextButton : public QAbstractButton {
 public:
  TextButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setFont(FeedbackStyle::font(Text::body, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }
  QSize sizeHint() const override {
    return {14 + fontMetrics().horizontalAdvance(text()) + 14, 44};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(withOpacity(Qt::white, isDown() ? 0.6 : 1.0));
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
      painter.setRenderHint(QPainter::Antialiasing);
      paintFocusRing(painter, rect(), 10);
    }
  }
};

// One pen: a disc of its ink with a faint edge, ringed while selected.
class InkButton : public QAbstractButton {
 public:
  InkButton(FeedbackMarkupInk ink, QWidget* parent) : QAbstractButton(parent), ink_(ink) {
    setFixedSize(44, 44);
    setCheckable(true);
    setAutoExclusive(false);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    const QString name = FeedbackMarkupInks::name(ink) + QStringLiteral(" pen");
    setToolTip(name);
    setAccessibleName(name);
    setAccessibleDescription(
        QStringLiteral("Draws in %1.").arg(FeedbackMarkupInks::name(ink).toLower()));
    setObjectName(QStringLiteral("feedback.markup.ink.") + FeedbackMarkupInks::rawValue(ink));
  }
  FeedbackMarkupInk ink() const { return ink_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const double edge = ink_ == FeedbackMarkupInk::black ? 0.6 : 0.25;
    painter.setPen(QPen(withOpacity(Qt::white, edge), 1));
    painter.setBrush(FeedbackMarkupInks::color(ink_));
    painter.drawEllipse(centre, 13, 13);
    if (isChecked()) {
      painter.setPen(QPen(Qt::white, 2.5));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(centre, 18, 18);
    }
    if (hasFocus()) {
      paintFocusRing(painter, rect(), 22);
    }
  }

 private:
  FeedbackMarkupInk ink_;
};

// "Use" with a check mark on an accent capsule.
class UseButton : public QAbstractButton {
 public:
  UseButton(QColor accent, QColor ink, QWidget* parent)
      : QAbstractButton(parent), accent_(accent), ink_(ink) {
    setText(QStringLiteral("Use"));
    setFont(FeedbackStyle::font(Text::body, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }
  QSize sizeHint() const override {
    return {18 + 16 + 6 + fontMetrics().horizontalAdvance(text()) + 18, 44};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.5);
    const QRectF capsule = QRectF(rect()).adjusted(0, 2, 0, -2);
    // Without the caller's accent the composer's is read at each paint: it follows the desktop.
    const auto c = FeedbackStyle::colors(this);
    const QColor accent = accent_.isValid() ? accent_ : c.accent;
    const QColor ink = accent_.isValid() ? ink_ : c.accentInk;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isDown() ? accent.darker(115) : accent);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    const int textWidth = fontMetrics().horizontalAdvance(text());
    const double left = (width() - (16 + 6 + textWidth)) / 2.0;
    drawSymbolAt(painter, QStringLiteral("checkmark"), ink, {left + 8, height() / 2.0}, 16);
    painter.setPen(ink);
    painter.drawText(QRectF(left + 22, 0, textWidth + 2, height()), Qt::AlignVCenter, text());
    if (hasFocus()) {
      painter.setPen(QPen(withOpacity(Qt::white, 0.8), 1.5));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(capsule.adjusted(-2, -2, 2, 2), capsule.height() / 2 + 2,
                              capsule.height() / 2 + 2);
    }
  }

 private:
  QColor accent_;
  QColor ink_;
};

}  // namespace

// The picture at its fitted size with the marks over it. Positions are in the canvas's own
// coordinates, which are the shown picture's, so a point maps to unit coordinates directly.
class MarkupCanvas : public QWidget {
 public:
  MarkupCanvas(FeedbackMarkupView* editor, QWidget* parent) : QWidget(parent), editor_(editor) {
    setCursor(Qt::CrossCursor);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { scaled_ = QPixmap(); }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) {
      return;
    }
    dragging_ = true;
    anchor_ = unit(event->position());
    live_ = FeedbackMarkupStroke{{anchor_}, editor_->ink_};
    current_ = anchor_;
    update();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!dragging_) {
      return;
    }
    current_ = unit(event->position());
    if (editor_->tool_ == FeedbackMarkupView::Tool::pen) {
      live_.points.append(current_);
    }
    update();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!dragging_ || event->button() != Qt::LeftButton) {
      return;
    }
    dragging_ = false;
    const QRectF frame = FeedbackMarkup::unitRect(anchor_, current_);
    switch (editor_->tool_) {
      case FeedbackMarkupView::Tool::pen:
        editor_->finishMark(live_);
        break;
      case FeedbackMarkupView::Tool::redact:
        if (!frame.isEmpty()) {
          editor_->finishMark(FeedbackMarkupRedaction{frame});
        }
        break;
      case FeedbackMarkupView::Tool::crop:
        if (!frame.isEmpty()) {
          editor_->finishMark(FeedbackMarkupCrop{frame});
        }
        break;
    }
    live_ = {};
    update();
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal ratio = devicePixelRatioF();
    if (scaled_.isNull() || scaled_.devicePixelRatio() != ratio) {
      scaled_ = QPixmap::fromImage(
          editor_->image_.scaled(size() * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
      scaled_.setDevicePixelRatio(ratio);
    }
    painter.drawPixmap(0, 0, scaled_);

    const QSizeF shown = size();
    auto area = [&](const QRectF& r) {
      return QRectF(r.x() * shown.width(), r.y() * shown.height(), r.width() * shown.width(),
                    r.height() * shown.height());
    };
    auto drawStroke = [&](const FeedbackMarkupStroke& stroke) {
      QPen pen(FeedbackMarkupInks::color(stroke.ink), FeedbackMarkupRules::penWidth, Qt::SolidLine,
               Qt::RoundCap, Qt::RoundJoin);
      pen.setMiterLimit(10);
      painter.strokePath(FeedbackMarkup::path(stroke, shown), pen);
    };
    for (const FeedbackMarkupMark& mark : editor_->marks_) {
      if (const auto* stroke = std::get_if<FeedbackMarkupStroke>(&mark)) {
        drawStroke(*stroke);
      } else if (const auto* redaction = std::get_if<FeedbackMarkupRedaction>(&mark)) {
        painter.fillRect(area(redaction->rect), Qt::black);
      }
    }
    const QRectF dragged = FeedbackMarkup::unitRect(anchor_, current_);
    if (dragging_ && editor_->tool_ == FeedbackMarkupView::Tool::pen) {
      drawStroke(live_);
    } else if (dragging_ && editor_->tool_ == FeedbackMarkupView::Tool::redact) {
      painter.fillRect(area(dragged), withOpacity(Qt::black, 0.8));
    }

    // The frame that Use will keep: everything outside it is dimmed.
    const bool liveCrop = dragging_ && editor_->tool_ == FeedbackMarkupView::Tool::crop;
    const QRectF frame = liveCrop ? dragged : FeedbackMarkup::cropFrame(editor_->marks_);
    if (frame != QRectF(0, 0, 1, 1)) {
      QPainterPath outside;
      outside.addRect(rect());
      outside.addRect(area(frame));
      painter.fillPath(outside, withOpacity(Qt::black, 0.55));
      painter.setPen(QPen(Qt::white, 1.5, Qt::DashLine));
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(area(frame));
    }
  }

 private:
  QPointF unit(QPointF position) const {
    return FeedbackMarkupRules::unit(position, QSizeF(size()));
  }

  FeedbackMarkupView* editor_;
  QPixmap scaled_;
  bool dragging_ = false;
  QPointF anchor_;
  QPointF current_;
  FeedbackMarkupStroke live_;
};

namespace {

// Fills the space it gets with black and places the canvas at the picture's fitted size.
class DrawingArea : public QWidget {
 public:
  DrawingArea(QSizeF picture, std::function<void(QSizeF)> fittedChanged, QWidget* parent)
      : QWidget(parent), picture_(picture), fittedChanged_(std::move(fittedChanged)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }
  void setCanvas(QWidget* canvas) { canvas_ = canvas; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (canvas_ == nullptr) {
      return;
    }
    const QSizeF fitted = FeedbackMarkupRules::fitted(picture_, QSizeF(size()));
    const QPointF origin((width() - fitted.width()) / 2, (height() - fitted.height()) / 2);
    canvas_->setGeometry(QRectF(origin, fitted).toRect());
    fittedChanged_(fitted);
  }

 private:
  QSizeF picture_;
  std::function<void(QSizeF)> fittedChanged_;
  QWidget* canvas_ = nullptr;
};

}  // namespace
}  // namespace FeedbackWidgets

using namespace FeedbackWidgets;

FeedbackMarkupView::FeedbackMarkupView(QImage image, QColor accent, QColor accentInk, bool sketch,
                                       std::function<void(QByteArray)> done,
                                       std::function<void()> cancel, QWidget* parent)
    : QWidget(parent),
      image_(std::move(image)),
      accent_(accent),
      accentInk_(accentInk),
      sketch_(sketch),
      done_(std::move(done)),
      cancel_(std::move(cancel)) {
  setObjectName(QStringLiteral("feedback.markup"));
  setAccessibleName(QStringLiteral("Mark up"));
  setMinimumSize(minimumEditorSize);
  setFocusPolicy(Qt::StrongFocus);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, Qt::black);
  dark.setColor(QPalette::WindowText, Qt::white);
  setPalette(dark);
  setAutoFillBackground(true);

  prompt_ = new QLabel(sketch ? QStringLiteral("Draw what you have in mind")
                              : QStringLiteral("Circle what you mean"),
                       this);
  prompt_->setFont(FeedbackStyle::font(Text::callout));
  QPalette promptPalette = prompt_->palette();
  promptPalette.setColor(QPalette::WindowText, withOpacity(Qt::white, 0.75));
  prompt_->setPalette(promptPalette);
  QSizePolicy keepRoom = prompt_->sizePolicy();
  keepRoom.setRetainSizeWhenHidden(true);
  prompt_->setSizePolicy(keepRoom);

  undo_ = new IconButton(QStringLiteral("arrow.uturn.backward"), this);
  undo_->setObjectName(QStringLiteral("feedback.markup.undo"));
  undo_->setToolTip(QStringLiteral("Undo the last mark"));
  undo_->setAccessibleName(QStringLiteral("Undo the last mark"));
  undo_->setAccessibleDescription(QStringLiteral("Takes back the stroke, box or crop made last."));
  connect(undo_, &QAbstractButton::clicked, this, &FeedbackMarkupView::undo);

  cancelButton_ = new TextButton(QStringLiteral("Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("feedback.markup.cancel"));
  connect(cancelButton_, &QAbstractButton::clicked, this, &FeedbackMarkupView::requestCancel);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(12, 6, 12, 0);
  top->setSpacing(8);
  top->addWidget(prompt_);
  top->addStretch(1);
  top->addWidget(undo_);
  top->addWidget(cancelButton_);

  auto* area = new DrawingArea(
      QSizeF(image_.size()), [this](QSizeF fitted) { shown_ = fitted; }, this);
  canvas_ = new MarkupCanvas(this, area);
  canvas_->setObjectName(QStringLiteral("feedback.markup.canvas"));
  canvas_->setAccessibleName(sketch ? QStringLiteral("A blank page to draw on")
                                    : QStringLiteral("The picture you are marking up"));
  area->setCanvas(canvas_);
  auto* middle = new QHBoxLayout;
  middle->setContentsMargins(10, 10, 10, 10);
  middle->addWidget(area);

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(12, 4, 12, 10);
  bottom->setSpacing(6);
  for (FeedbackMarkupInk ink : FeedbackMarkupInks::allCases) {
    auto* button = new InkButton(ink, this);
    // Accessibility's toggle flips the button without a click; both end here.
    connect(button, &QAbstractButton::toggled, this, [this, ink] {
      if (!refreshing_) {
        selectInk(ink);
      }
    });
    inkButtons_.append(button);
    bottom->addWidget(button);
  }
  bottom->addSpacing(10);
  redact_ = new IconButton(QStringLiteral("eye.slash"), this);
  redact_->setCheckable(true);
  redact_->setObjectName(QStringLiteral("feedback.markup.redact"));
  redact_->setToolTip(QStringLiteral("Hide part of the picture"));
  redact_->setAccessibleName(QStringLiteral("Hide part of the picture"));
  redact_->setAccessibleDescription(QStringLiteral("Drag over what should be blacked out."));
  connect(redact_, &QAbstractButton::toggled, this, [this] {
    if (!refreshing_) {
      selectTool(Tool::redact);
    }
  });
  bottom->addWidget(redact_);
  crop_ = new IconButton(QStringLiteral("crop"), this);
  crop_->setCheckable(true);
  crop_->setObjectName(QStringLiteral("feedback.markup.crop"));
  crop_->setToolTip(QStringLiteral("Crop the picture"));
  crop_->setAccessibleName(QStringLiteral("Crop the picture"));
  crop_->setAccessibleDescription(QStringLiteral("Drag the frame to keep."));
  connect(crop_, &QAbstractButton::toggled, this, [this] {
    if (!refreshing_) {
      selectTool(Tool::crop);
    }
  });
  bottom->addWidget(crop_);
  bottom->addStretch(1);
  bottom->addSpacing(4);
  use_ = new UseButton(accent_, accentInk_, this);
  use_->setObjectName(QStringLiteral("feedback.markup.use"));
  use_->setAccessibleDescription(QStringLiteral("Attaches it to your report."));
  connect(use_, &QAbstractButton::clicked, this, &FeedbackMarkupView::use);
  bottom->addWidget(use_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(top);
  column->addLayout(middle, 1);
  column->addLayout(bottom);

  // Keys act on the editor directly, the same calls as the buttons' clicks.
  auto* undoKey = new QShortcut(QKeySequence::Undo, this);
  connect(undoKey, &QShortcut::activated, this, &FeedbackMarkupView::undo);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &FeedbackMarkupView::requestCancel);
  for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
    auto* accept = new QShortcut(QKeySequence(key), this);
    connect(accept, &QShortcut::activated, this, &FeedbackMarkupView::use);
  }
  refresh();
}

QRectF FeedbackMarkupView::pictureRect() const {
  return QRectF(canvas_->geometry());
}

void FeedbackMarkupView::finishMark(FeedbackMarkupMark mark) {
  marks_.append(std::move(mark));
  refresh();
}

void FeedbackMarkupView::undo() {
  if (marks_.isEmpty()) {
    return;
  }
  marks_.removeLast();
  refresh();
}

void FeedbackMarkupView::selectInk(FeedbackMarkupInk ink) {
  ink_ = ink;
  tool_ = Tool::pen;
  refresh();
}

void FeedbackMarkupView::selectTool(Tool tool) {
  // Pressing the selected tool again goes back to the pen.
  tool_ = tool_ == tool ? Tool::pen : tool;
  refresh();
}

namespace {

// The question over the editor is drawn as the editor is: light words on near-black, the
// answer that keeps the marks on the accent, the one that throws them away in red.
void styleAsEditor(QMessageBox* box, QPushButton* discard, QPushButton* keep, QColor accent,
                   QColor accentInk) {
  QPalette dark = box->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    dark.setColor(group, QPalette::Window, QColor(0x1c, 0x1c, 0x1e));
    dark.setColor(group, QPalette::WindowText, Qt::white);
    dark.setColor(group, QPalette::Text, Qt::white);
    dark.setColor(group, QPalette::Button, QColor(0x2c, 0x2c, 0x2e));
    dark.setColor(group, QPalette::ButtonText, Qt::white);
  }
  box->setPalette(dark);
  box->setAutoFillBackground(true);
  QPalette destructive = dark;
  destructive.setColor(QPalette::ButtonText, QColor(0xff, 0x45, 0x3a));
  discard->setPalette(destructive);
  QPalette accented = dark;
  accented.setColor(QPalette::Button, accent);
  accented.setColor(QPalette::ButtonText, accentInk);
  keep->setPalette(accented);
}

}  // namespace

void FeedbackMarkupView::requestCancel() {
  if (confirm_ != nullptr) {
    return;
  }
  if (!FeedbackMarkupRules::cancelAsksFirst(int(marks_.size()))) {
    if (cancel_) {
      cancel_();
    }
    return;
  }
  confirm_ = new QMessageBox(this);
  confirm_->setObjectName(QStringLiteral("feedback.markup.confirm"));
  confirm_->setWindowTitle(QStringLiteral("Discard your marks?"));
  confirm_->setText(QStringLiteral("Discard your marks?"));
  confirm_->setIcon(QMessageBox::NoIcon);
  QPushButton* discard =
      confirm_->addButton(QStringLiteral("Discard marks"), QMessageBox::DestructiveRole);
  discard->setObjectName(QStringLiteral("feedback.markup.discard"));
  QPushButton* keep = confirm_->addButton(QStringLiteral("Keep drawing"), QMessageBox::RejectRole);
  keep->setObjectName(QStringLiteral("feedback.markup.keep"));
  confirm_->setDefaultButton(keep);
  confirm_->setEscapeButton(keep);
  confirm_->setWindowModality(Qt::WindowModal);
  confirm_->setAttribute(Qt::WA_DeleteOnClose);
  styleAsEditor(confirm_, discard, keep, accent_, accentInk_);
  connect(confirm_, &QMessageBox::buttonClicked, this, [this, discard](QAbstractButton* pressed) {
    confirm_ = nullptr;
    // Keys go back to the editor once the question is answered.
    window()->activateWindow();
    setFocus(Qt::OtherFocusReason);
    emit marksChanged();
    if (pressed == discard && cancel_) {
      cancel_();
    }
  });
  confirm_->open();
  emit marksChanged();
}

void FeedbackMarkupView::use() {
  if (saving_) {
    return;
  }
  if (marks_.isEmpty() && untouched_) {
    untouched_();
    return;
  }
  saving_ = true;
  refresh();
  // The export runs off the main thread; the editor stays responsive while it encodes.
  QPointer<FeedbackMarkupView> self(this);
  pictureWorkers()->start([self, image = image_, marks = marks_, shown = shown_] {
    std::optional<QByteArray> bytes = FeedbackMarkup::flatten(image, marks, shown);
    QMetaObject::invokeMethod(qApp, [self, bytes = std::move(bytes)] {
      if (!self) {
        return;
      }
      if (!bytes) {
        self->saving_ = false;
        self->refresh();
        return;
      }
      if (self->done_) {
        self->done_(*bytes);
      }
    });
  });
}

void FeedbackMarkupView::refresh() {
  const bool marked = !marks_.isEmpty();
  prompt_->setVisible(!marked);
  undo_->setEnabled(marked);
  use_->setEnabled(!saving_);
  use_->setAccessibleName(marked    ? QStringLiteral("Use the marked picture")
                          : sketch_ ? QStringLiteral("Use the blank page")
                                    : QStringLiteral("Use the picture as it is"));
  refreshing_ = true;
  for (QAbstractButton* button : inkButtons_) {
    button->setChecked(tool_ == Tool::pen && static_cast<InkButton*>(button)->ink() == ink_);
  }
  redact_->setChecked(tool_ == Tool::redact);
  crop_->setChecked(tool_ == Tool::crop);
  refreshing_ = false;
  canvas_->update();
  update();
  emit marksChanged();
}

namespace FeedbackWidgets {

QDialog* presentMarkupSheet(QWidget* over, const QImage& image, bool sketch,
                            std::function<void(QByteArray)> done, std::function<void()> cancel,
                            std::function<void()> untouched) {
  QWidget* window = over != nullptr ? over->window() : nullptr;
  auto* sheet = new QDialog(window, Qt::Sheet | Qt::Dialog);
  sheet->setObjectName(QStringLiteral("feedback.markup.sheet"));
  sheet->setWindowTitle(sketch ? QStringLiteral("Sketch") : QStringLiteral("Mark up"));
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<QDialog> guard(sheet);
  QPointer<QWidget> composer(window);
  // The composer takes the keys again once the sheet is gone.
  auto closeSheet = [guard, composer] {
    if (guard) {
      guard->close();
    }
    if (composer) {
      composer->activateWindow();
    }
  };
  auto* editor = new FeedbackMarkupView(
      image, QColor(), QColor(), sketch,
      [done = std::move(done), closeSheet](QByteArray bytes) {
        closeSheet();
        if (done) {
          done(std::move(bytes));
        }
      },
      [cancel = std::move(cancel), closeSheet] {
        closeSheet();
        if (cancel) {
          cancel();
        }
      },
      sheet);
  if (untouched) {
    editor->setUntouchedUse([untouched = std::move(untouched), closeSheet] {
      closeSheet();
      untouched();
    });
  }
  auto* layout = new QVBoxLayout(sheet);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(editor);
  QSize size = FeedbackMarkupView::idealEditorSize;
  if (window != nullptr) {
    size = size.boundedTo(window->size().expandedTo(FeedbackMarkupView::minimumEditorSize));
  }
  sheet->resize(size);
  sheet->show();
  sheet->activateWindow();
  // Without a window manager a window can only take the keys once it is mapped.
  QTimer::singleShot(100, sheet, [sheet] { sheet->activateWindow(); });
  return sheet;
}

}  // namespace FeedbackWidgets
