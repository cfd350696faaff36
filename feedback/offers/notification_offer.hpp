// The offer as a desktop notification (org.freedesktop.Notifications on the session bus), for
// sessions where no window can be placed over the owner's: Wayland.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class FeedbackReporter;

namespace FeedbackOffersDetail {

class NotificationOffer : public QObject {
  Q_OBJECT

 public:
  // Every call on the bus gives up after this long.
  static constexpr int callTimeoutMs = 1000;
  static const QString actTitle;      // "Tell us", the default action
  static const QString dismissTitle;  // "Dismiss"

  explicit NotificationOffer(QDBusConnection bus);

  // Shows the notification. `fallback` runs instead when there is no service, it does not
  // answer in time or it cannot show actions.
  void show(const QString& summary, const QString& body, std::function<void()> fallback);
  // Takes the notification down (or the one still on its way); nothing when none is shown.
  void close();

  std::function<void()> onAct;
  std::function<void(const QString& reason)> onDismiss;  // the reporter's dismissal reasons

 private slots:
  void actionInvoked(uint id, const QString& action);
  void notificationClosed(uint id, uint reason);

 private:
  void notify(const QString& summary, const QString& body, std::function<void()> fallback);
  void closeOnBus(uint id);

  QDBusConnection bus_;
  std::optional<bool> offersActions_;  // the service's capabilities, once read
  uint shownID_ = 0;                   // the notification on screen, 0 for none
  quint64 generation_ = 0;             // one per show() and close(): late replies are stale
};

// Whether offers go through notifications: the helper runs as a Wayland client.
bool offersByNotification();

// Makes `reporter`'s current offer as a notification on the session bus, with the banner's
// texts; falls back to the banner panel.
void showNotificationOffer(FeedbackReporter& reporter);
// Takes the notification offer down when one was ever shown.
void closeNotificationOffer();

}  // namespace FeedbackOffersDetail
