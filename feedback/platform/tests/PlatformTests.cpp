#include <QtTest>

#include "platform/FeedbackPlatform.hpp"

class PlatformTests : public QObject {
  Q_OBJECT

 private slots:
  void memoryStoreRoundTrip() {
    auto store = FeedbackPlatform::makeMemoryStore();
    QVERIFY(!store->value("k").isValid());
    store->setValue("k", 3);
    QCOMPARE(store->value("k").toInt(), 3);
  }
};

QTEST_MAIN(PlatformTests)
#include "PlatformTests.moc"
