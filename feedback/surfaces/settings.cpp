// The settings section, the contact row and the idea nudge's prompt.
#include "surfaces/surfaces.hpp"

#include "look/look.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "delivery/delivery.hpp"

namespace {

QFont sized(double pixels, QFont::Weight weight = QFont::Normal) {
  QFont font = QApplication::font();
  font.setPixelSize(qRound(pixels));
  font.setWeight(weight);
  return font;
}

QColor secondary(const QWidget* widget) {
  QColor colour = widget->palette().color(QPalette::WindowText);
  colour.setAlphaF(0.6f);
  return colour;
}

void useColour(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

// Runs `apply` now and again whenever the widget's palette changes with the desktop's face:
// colours drawn from the palette and set on children do not follow by themselves.
void whenPaletteChanges(QWidget* widget, std::function<void()> apply) {
  class Follower : public QObject {
   public:
    Follower(QObject* parent, std::function<void()> apply)
        : QObject(parent), apply_(std::move(apply)) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::PaletteChange)
        apply_();
      return false;
    }

   private:
    std::function<void()> apply_;
  };
  apply();
  widget->installEventFilter(new Follower(widget, std::move(apply)));
}

// A settings row: symbol and title, the whole row one button.
QToolButton* row(const QString& title, const QString& symbol, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(title);
  button->setAccessibleName(title);
  whenPaletteChanges(button, [button, symbol] {
    const QColor ink = button->palette().color(QPalette::Highlight);
    // The style leaves the label a few pixels from the icon: the symbol carries 8 more on its
    // right.
    const double ratio = button->devicePixelRatioF();
    QPixmap spaced(QSize(24, 16) * ratio);
    spaced.setDevicePixelRatio(ratio);
    spaced.fill(Qt::transparent);
    QPainter(&spaced).drawPixmap(0, 0, FeedbackSymbols::pixmap(symbol, ink, 16, ratio));
    button->setIcon(QIcon(spaced));
  });
  button->setIconSize({24, 16});
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setAutoRaise(true);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  button->setMinimumHeight(32);
  button->setFont(sized(13));
  button->setFocusPolicy(Qt::StrongFocus);
  return button;
}

QLabel* rewardsLine(QWidget* parent) {
  auto* label = new QLabel(Feedback::rewards().copy.settingsLine, parent);
  label->setObjectName(QStringLiteral("feedback.rewards"));
  label->setWordWrap(true);
  label->setFont(sized(11));
  whenPaletteChanges(parent, [label, parent] { useColour(label, secondary(parent)); });
  return label;
}

// Opens a sheet for the kind once the picture rule has answered; the slot keeps the sheet.
void openOwnSheet(QWidget* over, FeedbackIntent intent, QPointer<FeedbackSheet>* slot,
                  std::function<void()> shown) {
  // qApp as the context: Qt asserts when a continuation's context is gone before it runs.
  FeedbackSurfaces::sheetSnapshot().then(qApp, [over = QPointer<QWidget>(over), intent, slot,
                                                shown](std::optional<QByteArray> snapshot) {
    if (!over)
      return;
    if (*slot)
      (*slot)->close();
    *slot = new FeedbackSheet(over, FeedbackPresentation(intent, std::move(snapshot)));
    (*slot)->show();
    shown();
  });
}

}  // namespace

// ---- FeedbackSettingsSection --------------------------------------------------------------

FeedbackSettingsSection::FeedbackSettingsSection(QWidget* parent)
    : FeedbackSettingsSection(IntentBinding(), parent) {}

FeedbackSettingsSection::FeedbackSettingsSection(IntentBinding intent, QWidget* parent)
    : QWidget(parent), external_(std::move(intent)) {
  setObjectName(QStringLiteral("feedback.settings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(2);
  auto* header = new QLabel(QStringLiteral("Feedback"), this);
  header->setFont(sized(11, QFont::DemiBold));
  whenPaletteChanges(this, [header, this] { useColour(header, secondary(this)); });
  header->setAccessibleName(QStringLiteral("Feedback"));
  layout->addWidget(header);
  layout->addSpacing(4);
  const struct {
    const char* title;
    const char* symbol;
    FeedbackIntent intent;
  } entries[] = {{"Report a bug", "ladybug", FeedbackIntent::bug},
                 {"Share an idea", "lightbulb", FeedbackIntent::idea},
                 {"Contact Us", "envelope", FeedbackIntent::praise}};
  for (const auto& entry : entries) {
    QToolButton* button =
        row(QString::fromLatin1(entry.title), QString::fromLatin1(entry.symbol), this);
    const FeedbackIntent intent = entry.intent;
    connect(button, &QToolButton::clicked, this, [this, intent] { open(intent); });
    layout->addWidget(button);
  }
  layout->addSpacing(4);
  rewards_ = rewardsLine(this);
  layout->addWidget(rewards_);
}

void FeedbackSettingsSection::open(FeedbackIntent intent) {
  if (external_) {
    external_(intent);
    return;
  }
  openOwnSheet(this, intent, &sheet_, [this] { emit sheetShown(); });
}

void FeedbackSettingsSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Feedback::refreshRewards().then(qApp, [label = QPointer<QLabel>(rewards_)](bool) {
    if (label)
      label->setText(Feedback::rewards().copy.settingsLine);
  });
}

// ---- FeedbackContactUsRow -----------------------------------------------------------------

FeedbackContactUsRow::FeedbackContactUsRow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("feedback.contact"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 4, 16, 4);
  QToolButton* button = row(QStringLiteral("Contact Us"), QStringLiteral("envelope"), this);
  connect(button, &QToolButton::clicked, this, [this] {
    openOwnSheet(this, FeedbackIntent::praise, &sheet_, [this] { emit sheetShown(); });
  });
  layout->addWidget(button);
}

// ---- IdeaNudgeOverlay ---------------------------------------------------------------------

IdeaNudgeOverlay::IdeaNudgeOverlay(QWidget* view)
    : QWidget(view),
      title_(new QLabel(QStringLiteral("Got an idea? It pays."), this)),
      rewards_(rewardsLine(this)),
      share_(new QPushButton(QStringLiteral("Share an idea"), this)),
      close_(new QToolButton(this)) {
  setObjectName(QStringLiteral("feedback.nudge"));
  title_->setFont(sized(12, QFont::DemiBold));
  static_cast<QPushButton*>(share_)->setDefault(true);
  whenPaletteChanges(this, [this] {
    // Bordered prominent: the accent filled, its ink on it.
    const QColor accent = FeedbackStyle::accent(palette());
    QPalette prominent = share_->palette();
    prominent.setColor(QPalette::Button, accent);
    prominent.setColor(QPalette::ButtonText, Feedback::accentInk(accent));
    share_->setPalette(prominent);
    close_->setIcon(QIcon(FeedbackSymbols::pixmap(QStringLiteral("xmark"), secondary(this), 11,
                                                  devicePixelRatioF())));
  });
  share_->setFont(sized(11.5, QFont::DemiBold));
  // Room around the label like the banner's pill: 14 points on the sides, 7 above and below.
  const QFontMetrics shareMetrics(share_->font());
  share_->setMinimumSize(shareMetrics.horizontalAdvance(share_->text()) + 28,
                         shareMetrics.height() + 14);
  static_cast<QToolButton*>(close_)->setAutoRaise(true);
  close_->setAccessibleName(QStringLiteral("Not now"));
  close_->setToolTip(QStringLiteral("Not now"));
  close_->setIconSize({11, 11});
  for (QAbstractButton* button : {share_, close_})
    button->setFocusPolicy(Qt::StrongFocus);

  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(title_);
  column->addWidget(rewards_);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(12);
  layout->addLayout(column);
  layout->addWidget(share_, 0, Qt::AlignVCenter);
  layout->addWidget(close_, 0, Qt::AlignVCenter);

  connect(share_, &QAbstractButton::clicked, this, [this] {
    reveal(false);
    if (sheet_)
      sheet_->close();
    sheet_ = new FeedbackSheet(parentWidget(), FeedbackPresentation(FeedbackIntent::idea));
    sheet_->show();
    emit sheetShown();
  });
  connect(close_, &QAbstractButton::clicked, this, [this] {
    IdeaNudge::recordDismissal(now());
    reveal(false);
  });

  wait_.setSingleShot(true);
  wait_.setInterval(std::chrono::milliseconds(8000));
  shown_.setSingleShot(true);
  shown_.setInterval(std::chrono::milliseconds(25000));
  connect(&wait_, &QTimer::timeout, this, &IdeaNudgeOverlay::decide);
  connect(&shown_, &QTimer::timeout, this, [this] { reveal(false); });
  view->installEventFilter(this);
  QWidget::setVisible(false);
  if (view->isVisible())
    QTimer::singleShot(0, this, &IdeaNudgeOverlay::begin);
}

void IdeaNudgeOverlay::setWaits(std::chrono::milliseconds before, std::chrono::milliseconds shown) {
  wait_.setInterval(before);
  shown_.setInterval(shown);
}

QDateTime IdeaNudgeOverlay::now() const {
  return clock_ ? clock_() : QDateTime::currentDateTimeUtc();
}

void IdeaNudgeOverlay::begin() {
  if (begun_)
    return;
  begun_ = true;
  IdeaNudge::noteSession(now());
  wait_.start();
}

void IdeaNudgeOverlay::decide() {
  if (!IdeaNudge::eligible(now()))
    return;
  IdeaNudge::recordShown(now());
  reveal(true);
  shown_.start();
}

void IdeaNudgeOverlay::reveal(bool visible) {
  if (!visible)
    shown_.stop();
  if (visible) {
    place();
    raise();
  }
  QWidget::setVisible(visible);
}

// Centred at the bottom of the view, 18 points above its edge.
void IdeaNudgeOverlay::place() {
  QWidget* view = parentWidget();
  const QSize hint = sizeHint().boundedTo(QSize(view->width() - 24, view->height()));
  setGeometry((view->width() - hint.width()) / 2, view->height() - 18 - hint.height(), hint.width(),
              hint.height());
}

bool IdeaNudgeOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize && isVisible())
      place();
    else if (event->type() == QEvent::Show)
      begin();
  }
  return QWidget::eventFilter(watched, event);
}

void IdeaNudgeOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, 16, 16);
  QColor material = palette().color(QPalette::Window);
  material.setAlphaF(0.94f);
  painter.fillPath(path, material);
  QColor border = palette().color(QPalette::WindowText);
  border.setAlphaF(0.1f);
  painter.setPen(QPen(border, 1));
  painter.drawPath(path);
}
