// The reopen event on Linux: org.freedesktop.Application.Activate on the helper's session-bus
// name. The caller's process id comes from the bus, so a program cannot claim to be the owner.
#pragma once

#include <QDBusContext>
#include <QObject>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

namespace FeedbackExternalHost::detail {

inline constexpr char reopenBusName[] = "com.orvanti.PondrelFeedbackHelper";
inline constexpr char reopenObjectPath[] = "/com/orvanti/PondrelFeedbackHelper";

class ReopenService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  using Handler = std::function<void(std::optional<int32_t> senderPID)>;
  explicit ReopenService(Handler handler);

  // Registers the name and object on the session bus; false (and a log line) without a bus or
  // when another helper holds the name.
  bool registerOnSessionBus();

 public slots:
  void Activate(const QVariantMap& platformData);

 private:
  std::optional<int32_t> callerPID() const;
  Handler handler_;
};

}  // namespace FeedbackExternalHost::detail
