// The desktop's appearance over a private session bus (no services of its own), with a portal
// that lives in this process on a second connection.
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QtTest>

#include "platform/platform.hpp"

using FeedbackPlatform::ColorScheme;
using FeedbackPlatform::DesktopAppearance;

namespace {

// Travels on the bus as one structure of three doubles, the form in which the tests send an accent
// colour. The two operators must go through the fields in the same order, or the colour parts
// change places without any error.
struct Rgb {
  double r = 0, g = 0, b = 0;
};
QDBusArgument& operator<<(QDBusArgument& out, const Rgb& rgb) {
  out.beginStructure();
  out << rgb.r << rgb.g << rgb.b;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Rgb& rgb) {
  in.beginStructure();
  in >> rgb.r >> rgb.g >> rgb.b;
  in.endStructure();
  return in;
}

}  // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template, which has to
// happen at global scope. It lets QVariant::fromValue carry an Rgb; initTestCase adds the bus
// marshalling.
Q_DECLARE_METATYPE(Rgb)

const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");

// The Settings interface as the portal documents it; a silent portal takes calls and never
// answers.
class FakePortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  // Namespace, then key, then value. ReadAll answers from this map, so a test fills it before it
  // calls follow().
  QMap<QString, QVariantMap> values;
  bool silent = false;
  // Calls held back while `silent` is set. They are kept whole because a late reply has to be
  // created from the call it answers.
  QList<QDBusMessage> unanswered;

 public slots:
  QMap<QString, QVariantMap> ReadAll(const QStringList& spaces) {
    if (silent) {
      // A delayed reply tells QtDBus to send nothing when the slot returns, so the empty map below
      // never reaches the caller. Without it the silent portal would answer at once with no
      // values.
      setDelayedReply(true);
      unanswered.append(message());
      return {};
    }
    QMap<QString, QVariantMap> answer;
    // A namespace with no stored values is still answered, with an empty map, because value()
    // gives a default for an unknown key.
    for (const QString& space : spaces)
      answer.insert(space, values.value(space));
    return answer;
  }
};

class AppearanceTests : public QObject {
  Q_OBJECT

  QDBusConnection portalBus_{QString()};
  FakePortal portal_;
  // Owns the subscription. Its callback appends to heard_ through `this`, so cleanup drops it
  // before it clears the list.
  std::unique_ptr<QObject> watch_;
  QList<DesktopAppearance> heard_;

  // Registers the object before the name: a client that sees the name appear can then call the
  // object straight away. The connection is separate from the one the code under test uses, so
  // calls really cross the bus.
  void claimPortal() {
    portalBus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
    QVERIFY(portalBus_.isConnected());
    QVERIFY(portalBus_.registerObject(portalPath, &portal_, QDBusConnection::ExportAllSlots));
    QVERIFY(portalBus_.registerService(portalName));
  }
  void follow(int limitMs = FeedbackPlatform::portalAnswerLimitMs) {
    watch_ = FeedbackPlatform::followDesktopAppearance(
        [this](const DesktopAppearance& appearance) { heard_.append(appearance); }, limitMs);
  }
  void announce(const QString& key, const QVariant& value) {
    QDBusMessage signal =
        QDBusMessage::createSignal(portalPath, settingsInterface, QStringLiteral("SettingChanged"));
    // The value is wrapped in QDBusVariant so that it goes out as a variant. Unwrapped, a 2u would
    // be sent as a plain unsigned integer and the signal's signature would differ.
    signal << appearance << key << QVariant::fromValue(QDBusVariant(value));
    QVERIFY(portalBus_.send(signal));
  }

 private slots:
  // A skip here skips the whole class. The two registrations are needed before any message is
  // built, since QtDBus cannot marshal Rgb or the nested map of ReadAll's answer without them.
  void initTestCase() {
    if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
      QSKIP("needs a private session bus (dbus-run-session)");
    qDBusRegisterMetaType<Rgb>();
    qDBusRegisterMetaType<QMap<QString, QVariantMap>>();
  }
  // Runs after every test and data row, also after a failed one, so that no subscription, value or
  // bus name reaches the next. The connection check covers rows that never claimed the portal.
  void cleanup() {
    watch_.reset();
    heard_.clear();
    portal_.silent = false;
    portal_.unanswered.clear();
    portal_.values.clear();
    if (portalBus_.isConnected()) {
      portalBus_.unregisterService(portalName);
      portalBus_.unregisterObject(portalPath);
      // Frees the connection's name; otherwise the next connectToBus with "fake-portal" would hand
      // back the old connection instead of opening one.
      QDBusConnection::disconnectFromBus(portalBus_.name());
    }
  }

  // The maps go straight to appearanceFrom, so these rows need no portal. An invalid QColor in the
  // last column means that no accent is expected.
  void valuesReadAsTheInterfaceDefinesThem_data() {
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<int>("scheme");
    QTest::addColumn<QColor>("accent");
    const auto dark = int(ColorScheme::dark), light = int(ColorScheme::light),
               none = int(ColorScheme::noPreference);
    const QVariantList blue{0.2, 0.4, 1.0};
    QTest::newRow("prefer dark") << QVariantMap{{"color-scheme", 1u}} << dark << QColor();
    QTest::newRow("prefer light") << QVariantMap{{"color-scheme", 2u}} << light << QColor();
    QTest::newRow("no preference") << QVariantMap{{"color-scheme", 0u}} << none << QColor();
    QTest::newRow("a word it does not know")
        << QVariantMap{{"color-scheme", 3u}} << none << QColor();
    QTest::newRow("a string, not a number")
        << QVariantMap{{"color-scheme", "prefer-dark"}} << none << QColor();
    QTest::newRow("nothing said") << QVariantMap{} << none << QColor();
    QTest::newRow("accent with the scheme")
        << QVariantMap{{"color-scheme", 1u}, {"accent-color", blue}} << dark
        << QColor::fromRgbF(0.2f, 0.4f, 1.0f);
    QTest::newRow("accent at the range's ends")
        << QVariantMap{{"accent-color", QVariantList{0.0, 1.0, 0.0}}} << none
        << QColor::fromRgbF(0, 1, 0);
    // One part outside 0 to 1 drops the whole accent; it is not clamped to the nearest end.
    QTest::newRow("accent out of range: unset")
        << QVariantMap{{"accent-color", QVariantList{-1.0, 0.5, 0.5}}} << none << QColor();
    QTest::newRow("accent above one: unset")
        << QVariantMap{{"accent-color", QVariantList{0.5, 1.01, 0.5}}} << none << QColor();
    // NaN compares false with both ends of the range, so a check written as "below 0 or above 1"
    // would let it through.
    QTest::newRow("accent not a number")
        << QVariantMap{{"accent-color", QVariantList{0.5, qQNaN(), 0.5}}} << none << QColor();
    QTest::newRow("accent of two parts")
        << QVariantMap{{"accent-color", QVariantList{0.5, 0.5}}} << none << QColor();
  }
  void valuesReadAsTheInterfaceDefinesThem() {
    QFETCH(QVariantMap, values);
    QFETCH(int, scheme);
    QFETCH(QColor, accent);
    const DesktopAppearance read = FeedbackPlatform::appearanceFrom(values);
    QCOMPARE(int(read.colorScheme), scheme);
    QCOMPARE(read.accent.value_or(QColor()), accent);
  }

  void firstAnswerThenEveryChange() {
    claimPortal();
    portal_.values[appearance] = {{"color-scheme", 1u},
                                  {"accent-color", QVariant::fromValue(Rgb{0.2, 0.4, 1.0})}};
    follow();
    QTRY_COMPARE(heard_.size(), 1);
    QCOMPARE(heard_[0].colorScheme, ColorScheme::dark);
    QCOMPARE(heard_[0].accent.value_or(QColor()), QColor::fromRgbF(0.2f, 0.4f, 1.0f));

    // The signal names the scheme alone, so the accent expected below can only come from what was
    // held since the first answer.
    announce("color-scheme", 2u);
    QTRY_COMPARE(heard_.size(), 2);
    QCOMPARE(heard_[1].colorScheme, ColorScheme::light);
    QVERIFY2(heard_[1].accent.has_value(), "a change of scheme keeps the accent");

    // Parts of -1 are out of range, so this clears the accent while the light scheme of the
    // previous change stays.
    announce("accent-color", QVariant::fromValue(Rgb{-1, -1, -1}));
    QTRY_COMPARE(heard_.size(), 3);
    QVERIFY(heard_[2] == (DesktopAppearance{ColorScheme::light, std::nullopt}));

    // Another namespace and another key of this one are not the appearance.
    QDBusMessage other =
        QDBusMessage::createSignal(portalPath, settingsInterface, QStringLiteral("SettingChanged"));
    other << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("color-scheme")
          << QVariant::fromValue(QDBusVariant(QStringLiteral("prefer-dark")));
    QVERIFY(portalBus_.send(other));
    announce("contrast", 1u);
    // Signals from one connection arrive in order, so once this one is heard the two before it
    // have been dealt with. Had either been reported, entry 3 would not be the dark scheme checked
    // below.
    announce("color-scheme", 1u);
    QTRY_COMPARE(heard_.size(), 4);
    QCOMPARE(heard_[3].colorScheme, ColorScheme::dark);
  }

  void noPortalAndSilentPortalLeaveTheLookAlone_data() {
    QTest::addColumn<bool>("portalPresent");
    QTest::newRow("no owner of the name") << false;
    QTest::newRow("a portal that never answers") << true;
  }
  void noPortalAndSilentPortalLeaveTheLookAlone() {
    QFETCH(bool, portalPresent);
    const int limitMs = 200;
    if (portalPresent) {
      claimPortal();
      portal_.silent = true;
    }
    follow(limitMs);
    // Waits until the call has reached the portal, so that the silence checked next is that of an
    // unanswered call and not of one still under way.
    if (portalPresent)
      QTRY_COMPARE(portal_.unanswered.size(), 1);
    QTest::qWait(limitMs + 200);
    QVERIFY(heard_.isEmpty());
    if (!portalPresent)
      return;
    // An answer after the limit is not taken; a change the portal announces later is.
    portal_.values[appearance] = {{"color-scheme", 2u}};
    // The late answer says light and the announcement after it says dark. One entry, and that one
    // dark, shows that the answer was dropped; the further 100 ms leave time for a stray second
    // entry.
    portalBus_.send(portal_.unanswered[0].createReply(
        QVariant::fromValue(QMap<QString, QVariantMap>{{appearance, portal_.values[appearance]}})));
    announce("color-scheme", 1u);
    QTRY_COMPARE(heard_.size(), 1);
    QTest::qWait(100);
    QCOMPARE(heard_.size(), 1);
    QCOMPARE(heard_[0].colorScheme, ColorScheme::dark);
  }
};

QTEST_GUILESS_MAIN(AppearanceTests)
#include "appearance_tests.moc"
