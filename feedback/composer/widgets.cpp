#include "widgets.hpp"

#include "composer_internal.hpp"
#include "look/look.hpp"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace FeedbackWidgets {

using FeedbackStyle::colors;
using FeedbackStyle::Text;
using FeedbackStyle::withOpacity;

namespace {

QColor mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                          static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                          static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                          static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

void drawSymbol(QPainter& painter, const QString& symbol, const QColor& color, const QRectF& box,
                double size) {
  const QPixmap pixmap =
      FeedbackSymbols::pixmap(symbol, color, size, painter.device()->devicePixelRatioF());
  const QPointF topLeft(box.center().x() - size / 2, box.center().y() - size / 2);
  painter.drawPixmap(topLeft, pixmap);
}

}  // namespace

// ---- Animator ---------------------------------------------------------------------------------

Animator::Animator(QObject* parent, std::function<void(double)> step)
    : QObject(parent), animation_(new QVariantAnimation(this)), step_(std::move(step)) {
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    value_ = value.toDouble();
    step_(value_);
  });
}

void Animator::run(int milliseconds, const QEasingCurve& curve, double from, double to) {
  animation_->stop();
  animation_->setDuration(qMax(1, milliseconds));
  animation_->setEasingCurve(curve);
  animation_->setStartValue(from);
  animation_->setEndValue(to);
  animation_->start();
}

void Animator::jumpTo(double value) {
  animation_->stop();
  value_ = value;
  step_(value_);
}

// ---- SymbolView -------------------------------------------------------------------------------

SymbolView::SymbolView(QString symbol, double size, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), size_(size) {
  setFixedSize(qCeil(size), qCeil(size));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolView::setSymbol(const QString& symbol) {
  symbol_ = symbol;
  update();
}

void SymbolView::setColor(const QColor& color) {
  color_ = color;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawSymbol(painter, symbol_, color_.isValid() ? color_ : colors(this).secondary, rect(), size_);
}

// ---- CloseButton ------------------------------------------------------------------------------

CloseButton::CloseButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(QStringLiteral("Close"));
  setFocusPolicy(Qt::TabFocus);
}

void CloseButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto c = colors(this);
  const double hover = underMouse() ? 1.4 : 1.0;
  painter.setPen(Qt::NoPen);
  painter.setBrush(withOpacity(c.primary, (c.dark ? 0.16 : 0.09) * hover));
  painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  drawSymbol(painter, QStringLiteral("xmark"), c.secondary, rect(), 13);
}

// ---- IntentCard -------------------------------------------------------------------------------

IntentCard::IntentCard(FeedbackIntent intent, QWidget* parent)
    : QAbstractButton(parent), intent_(intent), selection_(this, [this](double) { update(); }) {
  // One card of three is always selected: to accessibility the cards are radio buttons, and
  // the arrow keys move the selection as in any radio group.
  setCheckable(true);
  setAutoExclusive(true);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(intent.label());
  setObjectName(QStringLiteral("feedback.intent.") + intent.rawValue());
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
}

void IntentCard::setSelected(bool selected, bool animated) {
  setChecked(selected);
  if (!animated) {
    selection_.jumpTo(selected ? 1 : 0);
    return;
  }
  const auto motion = FeedbackStyle::intentSpring();
  selection_.run(motion.milliseconds, motion.curve, selection_.value(), selected ? 1 : 0);
}

QSize IntentCard::sizeHint() const {
  const QFontMetrics metrics(FeedbackStyle::font(Text::footnote, QFont::DemiBold));
  return {110, 12 + 40 + 7 + metrics.height() + 12};
}

void IntentCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto c = colors(this);
  const double s = std::clamp(selection_.value(), 0.0, 1.0);
  const QColor resting = withOpacity(c.primary, underMouse() ? 0.14 : 0.06);
  const QColor border = mix(resting, withOpacity(c.accent, 0.7), s);
  FeedbackStyle::paintBox(painter, rect(), 16, c.control, border, 1 + 0.5 * s);
  if (hasFocus()) {
    FeedbackStyle::paintBox(painter, QRectF(rect()).adjusted(2, 2, -2, -2), 14, Qt::transparent,
                            withOpacity(c.accent, 0.5), 2);
  }

  const QRectF disc(width() / 2.0 - 20, 12, 40, 40);
  painter.setPen(Qt::NoPen);
  painter.setBrush(mix(withOpacity(c.accent, 0.12), c.accent, s));
  // A spring may overshoot; the disc breathes with it.
  const double grow = 1 + 0.06 * std::sin(std::clamp(s, 0.0, 1.2) * M_PI) * (isChecked() ? 1 : 0);
  painter.drawEllipse(QRectF(disc.center() - QPointF(20 * grow, 20 * grow), QSizeF(40, 40) * grow));
  drawSymbol(painter, intent_.icon(), mix(c.accent, c.accentInk, s), disc, 19);

  painter.setFont(
      FeedbackStyle::font(Text::footnote, isChecked() ? QFont::DemiBold : QFont::Normal));
  painter.setPen(isChecked() ? c.primary : c.secondary);
  painter.drawText(QRectF(0, disc.bottom() + 7, width(), height() - disc.bottom() - 7 - 12),
                   Qt::AlignHCenter | Qt::AlignTop, intent_.shortLabel());
}

// ---- AccentButton -----------------------------------------------------------------------------

AccentButton::AccentButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
}

void AccentButton::setBusy(bool busy) {
  if (busy_ == busy)
    return;
  busy_ = busy;
  if (busy && !spinnerTimer_)
    spinnerTimer_ = startTimer(80);
  if (!busy && spinnerTimer_) {
    killTimer(spinnerTimer_);
    spinnerTimer_ = 0;
  }
  update();
}

void AccentButton::timerEvent(QTimerEvent* event) {
  // The button's own timers (the animated click of keyboard and accessibility presses, auto
  // repeat) are QAbstractButton's to handle.
  if (event->timerId() != spinnerTimer_) {
    QAbstractButton::timerEvent(event);
    return;
  }
  spinnerStep_ = (spinnerStep_ + 1) % 12;
  update();
}

void AccentButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto c = colors(this);
  const bool enabled = isEnabled();
  // Disabled and idle, the button steps back to a neutral fill; while sending it keeps its
  // accent so the spinner reads as progress.
  const bool accentFill = enabled || busy_;
  QColor fill = accentFill ? c.accent : withOpacity(c.primary, c.dark ? 0.12 : 0.07);
  if (isDown())
    fill = fill.darker(112);
  FeedbackStyle::paintBox(painter, rect(), 10, busy_ ? withOpacity(fill, 0.8) : fill,
                          withOpacity(Qt::black, enabled ? 0.06 : 0.0), 1);
  if (hasFocus()) {
    FeedbackStyle::paintBox(painter, QRectF(rect()).adjusted(-0.5, -0.5, 0.5, 0.5), 10,
                            Qt::transparent, withOpacity(c.accent.darker(130), 0.8), 2);
  }

  const QColor ink = accentFill ? c.accentInk : c.secondary;
  const QFont label = FeedbackStyle::font(Text::body, QFont::DemiBold);
  const QFontMetricsF metrics(label);
  const double textWidth = metrics.horizontalAdvance(text());
  const double spinner = busy_ ? 14 : 0;
  const double spacing = busy_ ? 8 : 0;
  const double left = (width() - textWidth - spinner - spacing) / 2;
  if (busy_) {
    const QPointF centre(left + spinner / 2, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
      const double angle = (i * 30.0) * M_PI / 180.0;
      const int age = (spinnerStep_ - i + 12) % 12;
      painter.setPen(QPen(withOpacity(ink, 1.0 - age / 13.0), 1.6, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(centre + QPointF(std::sin(angle), -std::cos(angle)) * 3.5,
                       centre + QPointF(std::sin(angle), -std::cos(angle)) * 6.5);
    }
  }
  painter.setFont(label);
  painter.setPen(ink);
  painter.drawText(QRectF(left + spinner + spacing, 0, textWidth + 1, height()),
                   Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- MessageBox -------------------------------------------------------------------------------

MessageBox::MessageBox(QWidget* parent) : QWidget(parent), editor_(new QPlainTextEdit(this)) {
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setFont(FeedbackStyle::font(Text::body));
  editor_->viewport()->setAutoFillBackground(false);
  editor_->setAutoFillBackground(false);
  editor_->setBackgroundRole(QPalette::NoRole);
  FeedbackStyle::useThinScrollBar(editor_->verticalScrollBar());
  editor_->document()->setDocumentMargin(5);
  editor_->setTabChangesFocus(true);
  editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor_->installEventFilter(this);
  editor_->viewport()->installEventFilter(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  layout->addWidget(editor_);
  setCursor(Qt::IBeamCursor);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Lines wrap anew when the width changes, and text comes and goes: the height follows.
  connect(editor_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
          this, [this] { updateGeometry(); });
}

void MessageBox::setHeights(int minimum, int maximum) {
  maximum = std::max(minimum, maximum);
  if (minimum == minimum_ && maximum == maximum_)
    return;
  minimum_ = minimum;
  maximum_ = maximum;
  updateGeometry();
}

int MessageBox::contentHeight() const {
  const QFontMetricsF metrics(editor_->font());
  double lines = 0;
  for (QTextBlock block = editor_->document()->begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    lines +=
        layout && layout->lineCount() > 0 ? layout->boundingRect().height() : metrics.lineSpacing();
  }
  const QMargins insets = contentsMargins() + layout()->contentsMargins();
  const int frame = 2 * editor_->frameWidth();
  // The editor shows its last line whole only with a point to spare below the margins.
  return qCeil(lines + 2 * editor_->document()->documentMargin()) + 1 + frame + insets.top() +
         insets.bottom();
}

QSize MessageBox::sizeHint() const {
  return {QWidget::sizeHint().width(), std::clamp(contentHeight(), minimum_, maximum_)};
}

QSize MessageBox::minimumSizeHint() const {
  return {QWidget::minimumSizeHint().width(), minimum_};
}

void MessageBox::setPlaceholder(const QString& text) {
  editor_->setPlaceholderText(text);
  editor_->viewport()->update();
}

void MessageBox::setLit(bool lit) {
  if (lit_ == lit)
    return;
  lit_ = lit;
  update();
}

void MessageBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const auto c = colors(this);
  const bool lit = lit_ || editor_->hasFocus();
  FeedbackStyle::paintBox(painter, rect(), 16, c.control,
                          lit ? withOpacity(c.accent, 0.55) : withOpacity(c.primary, 0.06),
                          lit ? 1.5 : 1);
}

bool MessageBox::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
    update();
  if (watched == editor_->viewport() && event->type() == QEvent::MouseButtonPress)
    emit tapped();
  // Assistive technology's "set focus" is its tap into the box; Tab is only keyboard focus.
  if (watched == editor_ && event->type() == QEvent::FocusIn &&
      static_cast<QFocusEvent*>(event)->reason() == Qt::OtherFocusReason)
    emit tapped();
  return QWidget::eventFilter(watched, event);
}

void MessageBox::mousePressEvent(QMouseEvent*) {
  editor_->setFocus(Qt::MouseFocusReason);
  emit tapped();
}

// ---- ContactField -----------------------------------------------------------------------------

ContactField::ContactField(QWidget* parent)
    : QWidget(parent),
      field_(new QLineEdit(this)),
      envelope_(new SymbolView(QStringLiteral("envelope"), 15, this)) {
  field_->setFrame(false);
  field_->setFont(FeedbackStyle::font(Text::body));
  field_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText |
                              Qt::ImhNoAutoUppercase);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(14, 11, 14, 11);
  layout->setSpacing(10);
  layout->addWidget(envelope_, 0, Qt::AlignVCenter);
  layout->addWidget(field_, 1);
}

void ContactField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const auto c = colors(this);
  const bool lit = field_->hasFocus();
  FeedbackStyle::paintBox(painter, rect(), 16, c.control,
                          lit ? withOpacity(c.accent, 0.55) : withOpacity(c.primary, 0.06),
                          lit ? 1.5 : 1);
}

// ---- ErrorBanner ------------------------------------------------------------------------------

ErrorBanner::ErrorBanner(QWidget* parent)
    : QWidget(parent),
      text_(new QLabel(this)),
      symbol_(new SymbolView(QStringLiteral("wifi.exclamationmark"), 15, this)) {
  text_->setWordWrap(true);
  text_->setFont(FeedbackStyle::font(Text::footnote));
  text_->setTextFormat(Qt::PlainText);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);
  layout->addWidget(symbol_, 0, Qt::AlignVCenter);
  layout->addWidget(text_, 1);
  symbol_->setColor(colors(this).orange);
}

void ErrorBanner::setText(const QString& text) {
  text_->setText(text);
  setAccessibleName(text);
}

void ErrorBanner::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange)
    symbol_->setColor(colors(this).orange);
  QWidget::changeEvent(event);
}

void ErrorBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  FeedbackStyle::paintBox(painter, rect(), 12, withOpacity(colors(this).orange, 0.12),
                          Qt::transparent, 0);
}

// ---- RewardRow --------------------------------------------------------------------------------

RewardRow::RewardRow(QWidget* parent)
    : QWidget(parent),
      symbol_(new SymbolView(QStringLiteral("dollarsign.circle.fill"), 15, this)),
      sheetLine_(makeLabel({}, FeedbackStyle::font(Text::footnote), true, this)),
      credit_(makeLabel({}, FeedbackStyle::font(Text::footnote), true, this)) {
  sheetLine_->setWordWrap(true);
  credit_->setWordWrap(true);
  credit_->setTextFormat(Qt::RichText);
  credit_->setOpenExternalLinks(true);
  credit_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  auto* text = new QVBoxLayout;
  text->setSpacing(3);
  text->setContentsMargins(0, 0, 0, 0);
  text->addWidget(sheetLine_);
  text->addWidget(credit_);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 0, 4, 0);
  layout->setSpacing(8);
  auto* symbolColumn = new QVBoxLayout;
  symbolColumn->setContentsMargins(0, 1, 0, 0);
  symbolColumn->addWidget(symbol_);
  symbolColumn->addStretch();
  layout->addLayout(symbolColumn);
  layout->addLayout(text, 1);
  refresh();
}

void RewardRow::refresh() {
  const auto c = colors(this);
  const auto copy = Feedback::rewards().copy;
  symbol_->setColor(c.accent);
  sheetLine_->setText(copy.sheetLine);
  const QString page = QString::fromUtf8(FEEDBACK_REWARDS_PAGE_URL).toHtmlEscaped();
  credit_->setText(
      QStringLiteral("It is store credit, good toward anything Orvanti sells. "
                     "<a href=\"%1\" style=\"color:%2; text-decoration:none;\">How it works</a>")
          .arg(page, c.accent.name()));
  setAccessibleName(copy.sheetLine +
                    QStringLiteral(" It is store credit, good toward anything Orvanti sells."));
}

void RewardRow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange)
    refresh();
  QWidget::changeEvent(event);
}

// ---- CodeButton -------------------------------------------------------------------------------

CodeButton::CodeButton(QWidget* parent)
    : QAbstractButton(parent), copied_(this, [this](double) { update(); }) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

void CodeButton::setCode(const QString& code) {
  setText(code);
  setAccessibleName(QStringLiteral("Copy reference code ") + code);
  updateGeometry();
}

void CodeButton::setCopied(bool copied) {
  const auto motion = FeedbackStyle::standard();
  copied_.run(motion.milliseconds, motion.curve, copied_.value(), copied ? 1 : 0);
}

QSize CodeButton::sizeHint() const {
  const QFontMetrics metrics(FeedbackStyle::font(Text::title3, QFont::Bold, true));
  return {18 + metrics.horizontalAdvance(text()) + 8 + 14 + 18, 10 + metrics.height() + 10};
}

void CodeButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto c = colors(this);
  const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  FeedbackStyle::paintBox(painter, capsule, capsule.height() / 2,
                          isDown() ? c.control.darker(104) : c.control,
                          withOpacity(c.primary, 0.08), 1);
  const QFont codeFont = FeedbackStyle::font(Text::title3, QFont::Bold, true);
  const QFontMetricsF metrics(codeFont);
  const double textWidth = metrics.horizontalAdvance(text());
  const double left = (width() - textWidth - 8 - 14) / 2;
  painter.setFont(codeFont);
  painter.setPen(c.primary);
  painter.drawText(QRectF(left, 0, textWidth + 1, height()), Qt::AlignVCenter, text());
  const QRectF symbolBox(left + textWidth + 8, (height() - 14) / 2.0, 14, 14);
  const double t = std::clamp(copied_.value(), 0.0, 1.0);
  painter.setOpacity(1 - t);
  drawSymbol(painter, QStringLiteral("doc.on.doc"), c.secondary, symbolBox, 13);
  painter.setOpacity(t);
  drawSymbol(painter, QStringLiteral("checkmark"), c.accent, symbolBox, 14);
}

// ---- Seal -------------------------------------------------------------------------------------

Seal::Seal(QWidget* parent) : QWidget(parent), entrance_(this, [this](double) { update(); }) {
  setFixedSize(96, 96);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Seal::show(bool animated) {
  if (!animated) {
    entrance_.jumpTo(1);
    return;
  }
  const auto motion = FeedbackStyle::sealSpring();
  entrance_.run(motion.milliseconds, motion.curve);
}

void Seal::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto c = colors(this);
  const double t = entrance_.value();
  const double scale = 0.4 + 0.6 * t;
  painter.setOpacity(std::clamp(t, 0.0, 1.0));
  painter.translate(width() / 2.0, height() / 2.0);
  painter.scale(scale, scale);
  painter.translate(-width() / 2.0, -height() / 2.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(withOpacity(c.accent, 0.12));
  painter.drawEllipse(QRectF(0, 0, 96, 96));
  drawSymbol(painter, QStringLiteral("checkmark.seal.fill"), c.accent, QRectF(0, 0, 96, 96), 46);
}

// ---- Labels -----------------------------------------------------------------------------------

QLabel* makeLabel(const QString& text, QFont font, bool secondary, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  if (secondary)
    label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace FeedbackWidgets
