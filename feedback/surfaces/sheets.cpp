// Sheets: the snapshot rule, their sizes and the two presenters.
#include "surfaces/surfaces.hpp"

#include <QCoreApplication>
#include <QPromise>
#include <QVBoxLayout>

#include "delivery/delivery.hpp"
#include "platform/platform.hpp"

namespace FeedbackSurfaces {
namespace {

ComposerFactory& factory() {
  static ComposerFactory installed;
  return installed;
}

QFuture<std::optional<QByteArray>> ready(std::optional<QByteArray> value) {
  QPromise<std::optional<QByteArray>> promise;
  promise.start();
  promise.addResult(std::move(value));
  promise.finish();
  return promise.future();
}

}  // namespace

void setComposerFactory(ComposerFactory installed) {
  factory() = std::move(installed);
}

QFuture<std::optional<QByteArray>> sheetSnapshot() {
  if (!Feedback::snapshotAttachedByDefault() && !Feedback::snapshotOfferedWhenOff())
    return ready(std::nullopt);
  const auto provider = Feedback::snapshotProvider();
  if (!provider)
    return ready(Feedback::captureWindowSnapshot(FeedbackPlatform::keyWindow()));
  auto promise = std::make_shared<QPromise<std::optional<QByteArray>>>();
  promise->start();
  provider().then(qApp, [promise](std::optional<QByteArray> picture) {
    // A provider that gives nothing falls back to the key window.
    if (!picture)
      picture = Feedback::captureWindowSnapshot(FeedbackPlatform::keyWindow());
    promise->addResult(std::move(picture));
    promise->finish();
  });
  return promise->future();
}

QWidget* makeComposer(FeedbackIntent intent, std::optional<QByteArray> screenshot) {
  if (!factory()) {
    Feedback::log(QStringLiteral("feedback: no composer installed for sheets"));
    return nullptr;
  }
  return factory()(intent, std::move(screenshot));
}

}  // namespace FeedbackSurfaces

namespace FeedbackPageSizing {

QList<Detent> detents(bool pad) {
  if (pad)
    return {{Detent::Kind::large}};
  return {{Detent::Kind::height, fixedHeight}, {Detent::Kind::large}};
}

double sheetHeight(double windowHeight, bool pad) {
  for (const Detent& detent : detents(pad)) {
    if (detent.kind == Detent::Kind::height && detent.height <= windowHeight)
      return detent.height;
  }
  return windowHeight;
}

}  // namespace FeedbackPageSizing

FeedbackSheet::FeedbackSheet(QWidget* over, const FeedbackPresentation& presentation)
    : QDialog(over ? over->window() : nullptr), presentation_(presentation) {
  setObjectName(QStringLiteral("feedback.sheet"));
  setWindowModality(Qt::WindowModal);
  setWindowFlag(Qt::Sheet);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Send Feedback"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  content_ = FeedbackSurfaces::makeComposer(presentation.intent, presentation.snapshot);
  if (content_)
    layout->addWidget(content_);
  const double room = over ? over->window()->height() : FeedbackPageSizing::fixedHeight;
  const int width = content_ ? content_->sizeHint().width() : 460;
  resize(width, int(FeedbackPageSizing::sheetHeight(room)));
}

// ---- FeedbackSheetPresenter ---------------------------------------------------------------

FeedbackSheetPresenter::FeedbackSheetPresenter(QWidget* over, FeedbackIntent intent)
    : over_(over), intent_(intent) {
  reset_ = [this] { setPresented(false); };
}

FeedbackSheetPresenter::~FeedbackSheetPresenter() {
  if (sheet_) {
    sheet_->disconnect(this);
    sheet_->close();
  }
}

void FeedbackSheetPresenter::setPresented(bool presented) {
  if (presented == isPresented_)
    return;
  isPresented_ = presented;
  emit isPresentedChanged(presented);
  request(presented ? std::optional(intent_) : std::nullopt);
}

std::optional<FeedbackPresentation> FeedbackSheetPresenter::presented() const {
  if (!sheet_)
    return std::nullopt;
  return sheet_->presentation();
}

// Each change of the caller's value starts anew; an answer for an older value is dropped.
void FeedbackSheetPresenter::request(std::optional<FeedbackIntent> kind) {
  const int generation = ++generation_;
  if (!kind) {
    if (sheet_) {
      sheet_->disconnect(this);
      sheet_->close();
    }
    sheet_ = nullptr;
    return;
  }
  // qApp as the context: Qt asserts when a continuation's context is gone before it runs.
  FeedbackSurfaces::sheetSnapshot().then(qApp,
                                         [self = QPointer<FeedbackSheetPresenter>(this), generation,
                                          intent = *kind](std::optional<QByteArray> snapshot) {
                                           if (self && generation == self->generation_)
                                             self->show(intent, std::move(snapshot));
                                         });
}

void FeedbackSheetPresenter::show(FeedbackIntent intent, std::optional<QByteArray> snapshot) {
  if (sheet_) {
    sheet_->disconnect(this);
    sheet_->close();
  }
  sheet_ = new FeedbackSheet(over_, FeedbackPresentation(intent, std::move(snapshot)));
  connect(sheet_, &QObject::destroyed, this, [this] { sheetGone(); });
  sheet_->show();
  emit sheetShown();
}

void FeedbackSheetPresenter::sheetGone() {
  sheet_ = nullptr;
  reset_();
}

// ---- FeedbackSheetItemPresenter -----------------------------------------------------------

FeedbackSheetItemPresenter::FeedbackSheetItemPresenter(QWidget* over)
    : sheets_(over, FeedbackIntent::idea) {
  sheets_.reset_ = [this] { setItem(std::nullopt); };
  connect(&sheets_, &FeedbackSheetPresenter::sheetShown, this,
          &FeedbackSheetItemPresenter::sheetShown);
}

void FeedbackSheetItemPresenter::setItem(std::optional<FeedbackIntent> item) {
  if (item == item_)
    return;
  item_ = item;
  emit itemChanged(item);
  sheets_.request(item);
}
