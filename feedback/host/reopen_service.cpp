#include "reopen_service.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "settings/settings.hpp"

namespace FeedbackExternalHost::detail {

ReopenService::ReopenService(Handler handler) : handler_(std::move(handler)) {}

bool ReopenService::registerOnSessionBus() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return false;
  if (!bus.registerObject(QString::fromLatin1(reopenObjectPath), this,
                          QDBusConnection::ExportAllSlots)) {
    return false;
  }
  if (!bus.registerService(QString::fromLatin1(reopenBusName))) {
    Feedback::log(QStringLiteral("reopen: another helper answers reopen events on this desktop"));
    bus.unregisterObject(QString::fromLatin1(reopenObjectPath));
    return false;
  }
  return true;
}

std::optional<int32_t> ReopenService::callerPID() const {
  if (!calledFromDBus())
    return std::nullopt;
  const auto reply = connection().interface()->servicePid(message().service());
  if (!reply.isValid())
    return std::nullopt;
  return static_cast<int32_t>(reply.value());
}

void ReopenService::Activate(const QVariantMap&) {
  handler_(callerPID());
}

}  // namespace FeedbackExternalHost::detail
