// The notification offer against a stand-in notification service on a private session bus
// (dbus-run-session): capabilities, the Notify call, the service's signals, a silent service.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include "../notification_offer.hpp"

using FeedbackOffersDetail::NotificationOffer;

namespace {

// Runs the offer and a fake service in one process on two bus connections, so calls, replies and
// signals really travel over the bus. start() publishes the fake and creates the offer, show()
// sets it going, the fake's slots record what arrives, and the offer's callbacks count into
// fallbacks, acts and dismissals. Both ends need the event loop to turn, so the cases wait before
// they compare. cleanup() takes everything down again, so a row starts from zero.
const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

// Answers like a notification service, or not at all when `silent`.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QStringList capabilities;
  bool silent = false;
  QStringList lastActions;
  QString lastSummary;
  int expiry = 0;
  QList<uint> closed;
  // Raised before it is returned: the first notification gets 41, and afterwards this field equals
  // the latest id handed out.
  uint nextID = 40;
  int notifies = 0;
  QList<QDBusMessage> held;  // calls kept unanswered

 public slots:
  // Qt fills in the trailing QDBusMessage with the call itself; it is not part of the method's
  // D-Bus signature.
  QStringList GetCapabilities(const QDBusMessage& message) {
    hold(message);
    return capabilities;
  }
  uint Notify(const QString&, uint, const QString&, const QString& summary, const QString&,
              const QStringList& actions, const QVariantMap&, int timeout,
              const QDBusMessage& message) {
    hold(message);
    ++notifies;
    lastSummary = summary;
    lastActions = actions;
    expiry = timeout;
    return ++nextID;
  }
  void CloseNotification(uint id) { closed.append(id); }

 private:
  void hold(const QDBusMessage& message) {
    if (!silent)
      return;
    // Tells Qt not to send the slot's return value as the reply. As no reply is sent later either,
    // the caller is left to run into its time-out.
    message.setDelayedReply(true);
    held.append(message);
  }
};

QDBusConnection serviceBus() {
  // Asking again under the same name returns the connection already open, so registration, signals
  // and clean-up share one, apart from the sessionBus() the offer uses.
  return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("service"));
}

// serviceName serves as the interface here: the service's bus name and its interface are spelled
// the same.
void emitSignal(const QString& name, const QVariantList& arguments) {
  QDBusMessage signal = QDBusMessage::createSignal(objectPath, serviceName, name);
  signal.setArguments(arguments);
  serviceBus().send(signal);
}

}  // namespace

class NotificationOfferTests : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeNotifications> fake;
  std::unique_ptr<NotificationOffer> offer;
  int fallbacks = 0;
  int acts = 0;
  QStringList dismissals;

  // A QVERIFY that fails in here returns from start() alone; the calling case goes on, though it
  // is marked as failed. With registered false the fake exists but stays off the bus, so its
  // counters can still be read.
  void start(const QStringList& capabilities, bool silent = false, bool registered = true) {
    fake = std::make_unique<FakeNotifications>();
    fake->capabilities = capabilities;
    fake->silent = silent;
    if (registered) {
      // The object goes up before the name, so whoever sees the name finds the object already
      // there.
      QVERIFY(serviceBus().registerObject(objectPath, fake.get(), QDBusConnection::ExportAllSlots));
      QVERIFY(serviceBus().registerService(serviceName));
    }
    offer = std::make_unique<NotificationOffer>(QDBusConnection::sessionBus());
    offer->onAct = [this] { ++acts; };
    offer->onDismiss = [this](const QString& reason) { dismissals.append(reason); };
  }

  void show() {
    offer->show(QStringLiteral("Screenshot taken"), QStringLiteral("Ideas"),
                [this] { ++fallbacks; });
  }

  // Shows the notification and waits until the service has handed out its id.
  void shown() {
    show();
    QTRY_COMPARE(fake->notifies, 1);
    // The fake counts the call before its reply is sent. Without the pause the offer might not
    // know its id yet, and signals carrying that id could not be matched.
    QTest::qWait(50);  // the reply's way back
  }

 private slots:
  void initTestCase() {
    if (!QDBusConnection::sessionBus().isConnected())
      QSKIP("no session bus");
  }
  void cleanup() {
    // The offer goes first, while the service is still on the bus, and the fake last, after its
    // object is unregistered.
    offer.reset();
    serviceBus().unregisterService(serviceName);
    serviceBus().unregisterObject(objectPath);
    fake.reset();
    fallbacks = acts = 0;
    dismissals.clear();
  }

  void whenToFallBack_data() {
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<int>("notifies");
    QTest::addColumn<int>("fallbacks");
    QTest::newRow("actions offered") << QStringList{"body", "actions"} << false << true << 1 << 0;
    QTest::newRow("no actions") << QStringList{"body"} << false << true << 0 << 1;
    // With no service to ask, the person still has to get the offer, hence one fallback and no
    // Notify.
    QTest::newRow("no service on the bus") << QStringList{} << false << false << 0 << 1;
    QTest::newRow("a service that never answers")
        << QStringList{"actions"} << true << true << 0 << 1;
  }
  void whenToFallBack() {
    QFETCH(QStringList, capabilities);
    QFETCH(bool, silent);
    QFETCH(bool, registered);
    QFETCH(int, notifies);
    // The fetched locals hide the members of the same name, so the counter is reached through
    // this->.
    QFETCH(int, fallbacks);
    start(capabilities, silent, registered);
    show();
    // A silent service is given up after the call's time-out, never waited for longer.
    QTRY_COMPARE_WITH_TIMEOUT(this->fallbacks, fallbacks, NotificationOffer::callTimeoutMs + 2000);
    // In the row with actions the expected 0 fallbacks holds from the start, so it is this line
    // that waits for the call to arrive.
    QTRY_COMPARE(fake->notifies, notifies);
    if (notifies) {
      QCOMPARE(fake->lastSummary, QStringLiteral("Screenshot taken"));
      // Keys and labels alternate; the keys default and dismiss are what ActionInvoked brings back
      // in theServiceSignals().
      QCOMPARE(fake->lastActions, (QStringList{"default", "Tell us", "dismiss", "Dismiss"}));
      QVERIFY2(fake->expiry > 8000, "the service must not expire it before the reporter does");
    }
  }

  void theServiceSignals_data() {
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QVariantList>("arguments");  // the id is put first
    QTest::addColumn<int>("acts");
    QTest::addColumn<QStringList>("dismissals");
    QTest::newRow("Tell us") << "ActionInvoked" << QVariantList{QStringLiteral("default")} << 1
                             << QStringList{};
    QTest::newRow("Dismiss") << "ActionInvoked" << QVariantList{QStringLiteral("dismiss")} << 0
                             << QStringList{"user"};
    // The reason is written 2u because the signal carries an unsigned number; a plain 2 would be
    // sent as a signed one.
    QTest::newRow("closed by the person")
        << "NotificationClosed" << QVariantList{2u} << 0 << QStringList{"user"};
    QTest::newRow("expired") << "NotificationClosed" << QVariantList{1u} << 0
                             << QStringList{"timed out"};
    QTest::newRow("closed by a call")
        << "NotificationClosed" << QVariantList{3u} << 0 << QStringList{};
  }
  void theServiceSignals() {
    QFETCH(QString, signal);
    QFETCH(QVariantList, arguments);
    QFETCH(int, acts);
    QFETCH(QStringList, dismissals);
    start({"actions"});
    shown();
    // The fake's id is 41 here, so this signal carries 48 and must leave the counts alone.
    emitSignal(signal, QVariantList{fake->nextID + 7} + arguments);  // someone else's
    emitSignal(signal, QVariantList{fake->nextID} + arguments);
    emitSignal(signal, QVariantList{fake->nextID} + arguments);  // a second time: already over
    // A fixed wait, since some rows expect nothing and the others must not count twice; a
    // QTRY_COMPARE could pass before the extra signal arrives.
    QTest::qWait(200);
    QCOMPARE(this->acts, acts);
    QCOMPARE(this->dismissals, dismissals);
  }

  void closeTakesItDownEvenBeforeItsIdCame() {
    start({"actions"});
    shown();
    offer->close();
    QTRY_COMPARE(fake->closed, QList<uint>{fake->nextID});
    offer->close();  // nothing left to close
    // An offer ended while Notify is on its way: the late notification is closed at once.
    show();
    // No event loop runs between show() and close(), so the id cannot have come back yet. The
    // notification still appears and is closed under its own id: closed ends as 41, 42.
    offer->close();
    QTRY_COMPARE(fake->closed.size(), 2);
    QCOMPARE(fake->closed.last(), fake->nextID);
    // Ending an offer early is not a failure of the service, so it must not bring up the fallback.
    QCOMPARE(fallbacks, 0);
  }
};

QTEST_GUILESS_MAIN(NotificationOfferTests)
#include "notification_offer_tests.moc"
