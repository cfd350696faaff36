#include "notification_offer.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>

#include "banner_view.hpp"
#include "offers/offers.hpp"
#include "settings/settings.hpp"

namespace FeedbackOffersDetail {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString actKey = QStringLiteral("default");  // what a click on the notification invokes
const QString dismissKey = QStringLiteral("dismiss");

// Reasons of NotificationClosed.
constexpr uint closedExpired = 1;
constexpr uint closedByUser = 2;
constexpr uint closedByCall = 3;

// The service's own expiry stays behind the reporter's: the reporter closes the notification.
constexpr int expiryMs = int(FeedbackOfferRules::bannerSeconds * 1000) + 2000;

QDBusMessage call(const QString& method) {
  return QDBusMessage::createMethodCall(service, path, interface, method);
}

// Runs `done` with the reply when it comes, or with an error once the time is up.
void callAsync(QDBusConnection bus, const QDBusMessage& message, QObject* context,
               std::function<void(const QDBusMessage&)> done) {
  auto* watcher =
      new QDBusPendingCallWatcher(bus.asyncCall(message, NotificationOffer::callTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                     finished->deleteLater();
                     done(finished->reply());
                   });
}

NotificationOffer*& sharedOffer() {
  static NotificationOffer* offer = nullptr;
  return offer;
}

}  // namespace

const QString NotificationOffer::actTitle = QStringLiteral("Tell us");
const QString NotificationOffer::dismissTitle = QStringLiteral("Dismiss");

NotificationOffer::NotificationOffer(QDBusConnection bus) : bus_(std::move(bus)) {
  bus_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
               SLOT(actionInvoked(uint, QString)));
  bus_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
               SLOT(notificationClosed(uint, uint)));
}

void NotificationOffer::show(const QString& summary, const QString& body,
                             std::function<void()> fallback) {
  close();
  if (!bus_.isConnected()) {
    fallback();
    return;
  }
  if (offersActions_) {
    if (*offersActions_)
      notify(summary, body, std::move(fallback));
    else
      fallback();
    return;
  }
  const quint64 generation = ++generation_;
  callAsync(
      bus_, call(QStringLiteral("GetCapabilities")), this,
      [this, generation, summary, body, fallback = std::move(fallback)](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage) {
          offersActions_ =
              reply.arguments().value(0).toStringList().contains(QStringLiteral("actions"));
        }
        if (generation != generation_)
          return;  // the offer ended while the service was asked
        if (offersActions_.value_or(false))
          notify(summary, body, fallback);
        else
          fallback();
      });
}

void NotificationOffer::notify(const QString& summary, const QString& body,
                               std::function<void()> fallback) {
  QDBusMessage message = call(QStringLiteral("Notify"));
  const QStringList actions = {actKey, actTitle, dismissKey, dismissTitle};
  const QVariantMap hints = {{QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
  message << QStringLiteral("Pondrel Feedback") << uint(0) << QString() << summary << body
          << actions << hints << expiryMs;
  const quint64 generation = ++generation_;
  callAsync(bus_, message, this,
            [this, generation, fallback = std::move(fallback)](const QDBusMessage& reply) {
              const bool shown =
                  reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
              if (generation != generation_) {
                if (shown)
                  closeOnBus(reply.arguments().first().toUInt());  // arrived after the offer ended
                return;
              }
              if (!shown) {
                fallback();
                return;
              }
              shownID_ = reply.arguments().first().toUInt();
            });
}

void NotificationOffer::close() {
  ++generation_;
  if (shownID_ == 0)
    return;
  closeOnBus(shownID_);
  shownID_ = 0;
}

void NotificationOffer::closeOnBus(uint id) {
  QDBusMessage message = call(QStringLiteral("CloseNotification"));
  message << id;
  callAsync(bus_, message, this, [](const QDBusMessage&) {});
}

void NotificationOffer::actionInvoked(uint id, const QString& action) {
  if (id == 0 || id != shownID_)
    return;
  shownID_ = 0;
  if (action == actKey) {
    if (onAct)
      onAct();
  } else if (action == dismissKey && onDismiss) {
    onDismiss(QStringLiteral("user"));
  }
  closeOnBus(id);
}

void NotificationOffer::notificationClosed(uint id, uint reason) {
  if (id == 0 || id != shownID_)
    return;
  shownID_ = 0;
  if (reason == closedByCall || !onDismiss)
    return;
  if (reason == closedByUser)
    onDismiss(QStringLiteral("user"));
  else if (reason == closedExpired)
    onDismiss(QStringLiteral("timed out"));
  else
    onDismiss(QStringLiteral("notification closed"));
}

bool offersByNotification() {
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void showNotificationOffer(FeedbackReporter& reporter) {
  NotificationOffer*& offer = sharedOffer();
  if (!offer)
    offer = new NotificationOffer(QDBusConnection::sessionBus());
  QPointer<FeedbackReporter> target(&reporter);
  offer->onAct = [target] {
    if (target)
      target->act();
  };
  offer->onDismiss = [target](const QString& reason) {
    if (target)
      target->dismiss(reason);
  };
  const BannerView* view = FeedbackBannerPanel::shared().view();
  offer->show(view->title()->text(), view->line()->text(), [target] {
    if (!target || !target->offering())
      return;
    Feedback::log(QStringLiteral("feedback: no notification with actions, banner shown instead"));
    FeedbackBannerPanel::shared().showBanner();
  });
}

void closeNotificationOffer() {
  if (NotificationOffer* offer = sharedOffer())
    offer->close();
}

}  // namespace FeedbackOffersDetail
