#include <QtTest>

#include "FakeSession.hpp"
#include "delivery/Loomstead.hpp"

class DeliveryTests : public QObject {
  Q_OBJECT

 private slots:
  void init() { Feedback::resetForTesting(); }

  void intentRawValues() {
    QCOMPARE(FeedbackIntent::fromRawValue("bug"),
             std::optional<FeedbackIntent>(FeedbackIntent::bug));
    QVERIFY(!FeedbackIntent::fromRawValue("Bug"));
  }
};

QTEST_MAIN(DeliveryTests)
#include "DeliveryTests.moc"
