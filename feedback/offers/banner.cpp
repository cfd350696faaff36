// The offer banner: the capsule view and the panel that places it over the owner's window.
#include "banner_view.hpp"
#include "watcher_system.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBitmap>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include "look/look.hpp"

using namespace FeedbackOfferRules;

namespace FeedbackOffersDetail {
namespace {

const QColor capsuleFill = QColor::fromRgbF(0.1f, 0.11f, 0.145f);
const QColor lineColour = QColor::fromRgbF(0.659f, 0.675f, 0.722f);
constexpr double rowSpacing = 12;
constexpr double rowPaddingX = 14;
constexpr double rowPaddingY = 10;
constexpr double maximumCapsule = panelHeight - shadowTop - 12;  // keeps room for the shadow

QFont bannerFont(double pixels, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(qRound(pixels));
  font.setWeight(weight);
  return font;
}

QColor accent() {
  return FeedbackStyle::accent(QApplication::palette());
}

}  // namespace

BannerButton::BannerButton(Look look, QWidget* parent) : QAbstractButton(parent), look_(look) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);  // the banner never takes the focus
  if (look == Look::pill) {
    setText(QStringLiteral("Tell us"));
    setFont(bannerFont(11.5, QFont::DemiBold));
  }
}

QSize BannerButton::sizeHint() const {
  if (look_ == Look::cross)
    return {26, 26};
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()) + 28, metrics.height() + 14};
}

void BannerButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double dim = isDown() ? 0.8 : 1.0;
  if (look_ == Look::cross) {
    QColor ink(255, 255, 255);
    ink.setAlphaF(float(0.62 * dim));
    const double side = 12;
    painter.drawPixmap(
        QPointF((width() - side) / 2, (height() - side) / 2),
        FeedbackSymbols::pixmap(QStringLiteral("xmark"), ink, side, devicePixelRatioF()));
    return;
  }
  const QColor fill = accent();
  QPainterPath pill;
  pill.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  painter.setOpacity(dim);
  painter.fillPath(pill, fill);
  painter.setPen(Feedback::accentInk(fill));
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

namespace {

// The banner to screen readers: a notification named by its title, the rewards line its
// description (a plain widget would be a nameless filler).
class BannerAccessible : public QAccessibleWidget {
 public:
  explicit BannerAccessible(BannerView* view)
      : QAccessibleWidget(view, QAccessible::Notification) {}
  QString text(QAccessible::Text kind) const override {
    const auto* view = static_cast<const BannerView*>(widget());
    if (kind == QAccessible::Name)
      return view->title()->text();
    if (kind == QAccessible::Description)
      return view->line()->text();
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* bannerAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("FeedbackOffersDetail::BannerView") && object->isWidgetType())
    return new BannerAccessible(static_cast<BannerView*>(object));
  return nullptr;
}

}  // namespace

BannerView::BannerView(QWidget* parent)
    : QWidget(parent),
      symbol_(new QLabel(this)),
      title_(new QLabel(this)),
      line_(new QLabel(this)),
      tellUs_(new BannerButton(BannerButton::Look::pill, this)),
      close_(new BannerButton(BannerButton::Look::cross, this)) {
  static const bool accessible = (QAccessible::installFactory(bannerAccessible), true);
  Q_UNUSED(accessible);
  setObjectName(QStringLiteral("feedback.banner"));
  title_->setObjectName(QStringLiteral("feedback.banner.title"));
  title_->setFont(bannerFont(11.5, QFont::DemiBold));
  line_->setObjectName(QStringLiteral("feedback.banner.line"));
  line_->setText(QStringLiteral("Ideas we build and bugs we confirm earn $10."));
  line_->setFont(bannerFont(10.5, QFont::Normal));
  line_->setWordWrap(true);
  for (QLabel* label : {title_, line_}) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, label == title_ ? QColor(Qt::white) : lineColour);
    label->setPalette(palette);
  }
  tellUs_->setObjectName(QStringLiteral("feedback.banner.tellUs"));
  tellUs_->setAccessibleName(QStringLiteral("Share an idea or report a problem"));
  close_->setObjectName(QStringLiteral("feedback.banner.dismiss"));
  close_->setAccessibleName(QStringLiteral("Dismiss"));
  symbol_->setAccessibleName(QString());
  connect(tellUs_, &QAbstractButton::clicked, this, &BannerView::tellUsPressed);
  connect(close_, &QAbstractButton::clicked, this, &BannerView::closePressed);

  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(0, 0, 0, qRound(0.45 * 255)));
  shadow->setBlurRadius(28);
  shadow->setOffset(0, 5);
  setGraphicsEffect(shadow);
  showTrigger(FeedbackReporter::Trigger::screenshot);
}

void BannerView::showTrigger(FeedbackReporter::Trigger trigger) {
  trigger_ = trigger;
  const bool shake = trigger == FeedbackReporter::Trigger::shake;
  title_->setText(shake ? QStringLiteral("Shake detected") : QStringLiteral("Screenshot taken"));
  symbol_->setPixmap(
      FeedbackSymbols::pixmap(shake ? QStringLiteral("iphone.gen3.radiowaves.left.and.right")
                                    : QStringLiteral("camera.viewfinder"),
                              accent(), 16, devicePixelRatioF()));
  tellUs_->update();
  layoutRow();
}

// The capsule keeps 34 points on each side and 12 on top for its shadow; it is 54 points high
// unless a wrapped line needs more.
QRectF BannerView::capsule() const {
  const double width = qMax(0.0, double(this->width()) - 2 * shadowSide);
  const double textWidth = width - 2 * rowPaddingX - 16 - tellUs_->sizeHint().width() -
                           close_->sizeHint().width() - 3 * rowSpacing;
  const double text = title_->sizeHint().height() + 1 + line_->heightForWidth(int(textWidth));
  const double height = qBound(capsuleHeight, text + 2 * rowPaddingY, maximumCapsule);
  return {shadowSide, shadowTop, width, height};
}

void BannerView::layoutRow() {
  const QRectF box = capsule();
  const double midY = box.center().y();
  double x = box.left() + rowPaddingX;
  symbol_->setGeometry(QRectF(x, midY - 8, 16, 16).toRect());
  x += 16 + rowSpacing;
  const QSize cross = close_->sizeHint();
  const QSize pill = tellUs_->sizeHint();
  const double crossX = box.right() - rowPaddingX - cross.width();
  const double pillX = crossX - rowSpacing - pill.width();
  close_->setGeometry(
      QRectF(crossX, midY - cross.height() / 2.0, cross.width(), cross.height()).toRect());
  tellUs_->setGeometry(
      QRectF(pillX, midY - pill.height() / 2.0, pill.width(), pill.height()).toRect());
  const int textWidth = qMax(0, int(pillX - rowSpacing - x));
  const int titleHeight = title_->sizeHint().height();
  const int lineHeight = line_->heightForWidth(textWidth);
  const double top = midY - (titleHeight + 1 + lineHeight) / 2.0;
  title_->setGeometry(int(x), int(top), textWidth, titleHeight);
  line_->setGeometry(int(x), int(top) + titleHeight + 1, textWidth, lineHeight);
  update();
}

void BannerView::resizeEvent(QResizeEvent*) {
  layoutRow();
}

// The symbol is drawn in the accent once: drawn again when the desktop's accent changes.
void BannerView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange)
    showTrigger(trigger_);
  QWidget::changeEvent(event);
}

void BannerView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = capsule();
  QPainterPath path;
  path.addRoundedRect(box, box.height() / 2, box.height() / 2);
  painter.fillPath(path, capsuleFill);
  QColor stroke(255, 255, 255);
  stroke.setAlphaF(0.14f);
  painter.setPen(QPen(stroke, 1));
  painter.drawPath(path);
}

QRegion capsuleMask(const QSize& size, const QRectF& box) {
  QImage coverage(size, QImage::Format_ARGB32_Premultiplied);
  coverage.fill(Qt::transparent);
  QPainter painter(&coverage);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath capsule;
  capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
  painter.fillPath(capsule, Qt::black);
  painter.end();
  // Every pixel the capsule covers at least half of: the 1-bit shape nearest the round one.
  QImage bits(size, QImage::Format_Mono);
  bits.setColorCount(2);
  bits.setColor(0, QColor(Qt::white).rgb());
  bits.setColor(1, QColor(Qt::black).rgb());  // set: inside the window
  bits.fill(0);
  for (int y = 0; y < size.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(coverage.constScanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      if (qAlpha(line[x]) >= 128)
        bits.setPixel(x, y, 1);
    }
  }
  return QRegion(QBitmap::fromImage(bits));
}

}  // namespace FeedbackOffersDetail

// ---- FeedbackBannerPanel ------------------------------------------------------------------

namespace {

FeedbackBannerPanel::OwnerFrame& ownerFrameLookup() {
  static FeedbackBannerPanel::OwnerFrame lookup;
  return lookup;
}

double primaryHeight() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().height() : 0;
}

// Qt's top-left-origin rectangles and the bottom-left origin of the geometry rules.
QRectF flipped(const QRectF& rect) {
  return {rect.x(), primaryHeight() - rect.y() - rect.height(), rect.width(), rect.height()};
}

// The visible area of the monitor a window is on (the one it overlaps most, else the nearest to
// its centre), in bottom-left coordinates.
std::optional<QRectF> visibleAreaOf(const QRectF& window) {
  const QRect qtWindow = flipped(window).toRect();
  const QScreen* best = nullptr;
  qint64 bestOverlap = -1;
  double bestDistance = 0;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect overlap = screen->geometry().intersected(qtWindow);
    const qint64 area = overlap.isEmpty() ? 0 : qint64(overlap.width()) * overlap.height();
    const QPointF offset = QPointF(screen->geometry().center() - qtWindow.center());
    const double distance = offset.x() * offset.x() + offset.y() * offset.y();
    if (area > bestOverlap || (area == bestOverlap && distance < bestDistance)) {
      best = screen;
      bestOverlap = area;
      bestDistance = distance;
    }
  }
  if (!best)
    return std::nullopt;
  return flipped(best->availableGeometry());
}

}  // namespace

FeedbackBannerPanel& FeedbackBannerPanel::shared() {
  static auto* panel = new FeedbackBannerPanel();
  return *panel;
}

void FeedbackBannerPanel::setOwnerWindowFrame(OwnerFrame lookup) {
  ownerFrameLookup() = std::move(lookup);
}

FeedbackBannerPanel::FeedbackBannerPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
      view_(new FeedbackOffersDetail::BannerView(this)) {
  setObjectName(QStringLiteral("feedback.banner.panel"));
  setWindowTitle(QStringLiteral("Pondrel Feedback"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
  setFocusPolicy(Qt::NoFocus);
  resize(528, int(panelHeight));
}

QWidget* FeedbackBannerPanel::anchorWindow() {
  QList<QWidget*> candidates;
  if (QWidget* active = QApplication::activeWindow())
    candidates.append(active);
  candidates.append(QApplication::topLevelWidgets());
  const auto& link = FeedbackReporter::composerLink();
  for (QWidget* window : candidates) {
    if (!window->isVisible() || window == &shared() || (link.owns && link.owns(window)))
      continue;
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
      continue;
    const QRect frame = window->frameGeometry();
    if (frame.width() >= 280 && frame.height() >= 120)
      return window;
  }
  return nullptr;
}

void FeedbackBannerPanel::showBanner() {
  std::optional<QRectF> owner;
  if (const auto& lookup = ownerFrameLookup())
    owner = lookup();
  QRectF frame;
  anchor_ = nullptr;
  if (owner) {
    frame = bannerFrameOverOwner(*owner);
    if (const auto area = visibleAreaOf(*owner))
      frame = bannerFrameWithin(frame, *area);
  } else if (QWidget* window = anchorWindow()) {
    const QRectF outer = flipped(window->frameGeometry());
    const QRect outerQt = window->frameGeometry();
    const QRect inner = window->geometry();
    // The content area in the window's own bottom-left coordinates.
    const QRectF content(inner.x() - outerQt.x(),
                         (outerQt.y() + outerQt.height()) - (inner.y() + inner.height()),
                         inner.width(), inner.height());
    frame = bannerFrameOverWindow(outer, content);
    anchor_ = window;
  } else {
    const QScreen* screen = QGuiApplication::primaryScreen();
    frame = bannerFrameOnScreen(screen ? std::optional(flipped(screen->availableGeometry()))
                                       : std::nullopt);
  }
  setGeometry(flipped(frame).toRect());
  view_->setGeometry(0, 0, int(frame.width()), int(frame.height()));
  // Without a compositor the transparent corners would show black: cut the window to its capsule.
  if (FeedbackOffersDetail::desktopComposites()) {
    clearMask();
  } else {
    setMask(FeedbackOffersDetail::capsuleMask(size(), view_->capsule()));
  }
  show();
  raise();
}

void FeedbackBannerPanel::resizeEvent(QResizeEvent*) {
  view_->setGeometry(rect());
}

void FeedbackBannerPanel::hideBanner() {
  anchor_ = nullptr;
  hide();
}
