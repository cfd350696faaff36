// The desktop's appearance through the desktop portal's Settings interface on the session bus.
#include "platform.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>

namespace FeedbackPlatform {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString accentKey = QStringLiteral("accent-color");

// Accepts exactly three numbers. A missing key or a value that plain() turned down arrives as an
// invalid QVariant, whose list is empty, and so gives no accent.
std::optional<QColor> accentFrom(const QVariant& value) {
  const QVariantList parts = value.toList();
  if (parts.size() != 3)
    return std::nullopt;
  float rgb[3];
  // The range test below is written as a negation so that NaN, which fails both comparisons, is
  // refused as well.
  for (int i = 0; i < 3; ++i) {
    bool number = false;
    const double part = parts[i].toDouble(&number);
    // Components outside 0..1 mean the desktop has no accent.
    if (!number || !(part >= 0 && part <= 1))
      return std::nullopt;
    rgb[i] = float(part);
  }
  return QColor::fromRgbF(rgb[0], rgb[1], rgb[2]);
}

// A bus value as plain Qt values: variants unwrapped, a structure of numbers as a list.
QVariant plain(QVariant value) {
  // A loop, because a variant may itself hold a variant.
  while (value.metaType() == QMetaType::fromType<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  if (value.metaType() != QMetaType::fromType<QDBusArgument>())
    return value;
  // The signature is checked before anything is extracted, so the three reads below match what the
  // message holds. Any other structure becomes an invalid QVariant.
  const auto argument = value.value<QDBusArgument>();
  if (argument.currentType() != QDBusArgument::StructureType ||
      argument.currentSignature() != QLatin1String("(ddd)"))
    return {};
  double r = 0, g = 0, b = 0;
  argument.beginStructure();
  argument >> r >> g >> b;
  argument.endStructure();
  return QVariantList{r, g, b};
}

// Without DBUS_SESSION_BUS_ADDRESS libdbus would start a bus of its own through X11; a desktop
// session always has the variable or the standard socket.
bool sessionBusExists() {
  if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
    return true;
  // The standard socket is the file "bus" in the runtime directory, for example
  // /run/user/1000/bus.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus")));
}

// Follows the two appearance settings for as long as it lives. A signal brings one key at a time,
// so values_ keeps what is known and the callback gets a whole appearance built from it.
// Destroying the object ends the subscription and the pending read with it.
class AppearanceWatch : public QObject {
  Q_OBJECT

 public:
  AppearanceWatch(std::function<void(const DesktopAppearance&)> changed, int answerLimitMs)
      : changed_(std::move(changed)) {
    // Tested before sessionBus(), since that call is what opens the connection. Without a bus the
    // object stays idle and never calls back.
    if (!sessionBusExists())
      return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
      return;
    // The whole message: typed arguments would need QDBusVariant registered before this call.
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"),
                this, SLOT(settingChanged(QDBusMessage)));
    // Sent after subscribing, so a change made between the two steps is still heard.
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                       QStringLiteral("ReadAll"));
    read << QStringList{appearanceNamespace};
    // The call does not block. If the portal stays silent for answerLimitMs, the watcher finishes
    // with an error message, which answered() ignores.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, answerLimitMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &AppearanceWatch::answered);
  }

 private slots:
  void settingChanged(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() != 3)
      return;
    const QString key = arguments[1].toString();
    if (arguments[0].toString() != appearanceNamespace ||
        (key != colorSchemeKey && key != accentKey))
      return;
    // Set only for the two known keys, so a change to some other setting does not discard the
    // first answer.
    heardChange_ = true;
    values_.insert(key, plain(arguments[2]));
    changed_(appearanceFrom(values_));
  }

 private:
  void answered(QDBusPendingCallWatcher* watcher) {
    // Deletion is deferred because this runs inside the watcher's own finished signal.
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    // A change heard while the answer travelled is newer than the answer.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() || heardChange_)
      return;
    QMap<QString, QVariantMap> spaces;
    // The answer maps each namespace to its keys and values. If the appearance namespace is absent
    // the loop adds nothing, and the callback still runs.
    reply.arguments().first().value<QDBusArgument>() >> spaces;
    for (auto [key, value] : spaces.value(appearanceNamespace).asKeyValueRange())
      values_.insert(key, plain(value));
    changed_(appearanceFrom(values_));
  }

  std::function<void(const DesktopAppearance&)> changed_;
  // Values by portal key, already passed through plain().
  QVariantMap values_;
  bool heardChange_ = false;
};

}  // namespace

DesktopAppearance appearanceFrom(const QVariantMap& values) {
  DesktopAppearance appearance;
  const QVariant scheme = values.value(colorSchemeKey);
  // Only an unsigned integer counts; a missing key or another type leaves the default scheme. A
  // word other than 1 or 2, such as 0 or 3, means no preference.
  if (scheme.metaType() == QMetaType::fromType<uint>()) {
    const uint word = scheme.toUInt();
    appearance.colorScheme = word == 1   ? ColorScheme::dark
                             : word == 2 ? ColorScheme::light
                                         : ColorScheme::noPreference;
  }
  appearance.accent = accentFrom(values.value(accentKey));
  return appearance;
}

// The caller must keep the returned object, as dropping it stops the updates. The callback may
// never run, for instance without a session bus, so the caller needs a starting appearance of its
// own.
std::unique_ptr<QObject> followDesktopAppearance(
    std::function<void(const DesktopAppearance&)> changed, int answerLimitMs) {
  return std::make_unique<AppearanceWatch>(std::move(changed), answerLimitMs);
}

}  // namespace FeedbackPlatform

#include "appearance.moc"
