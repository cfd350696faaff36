#include <QtTest>

#include "pictures/FeedbackPictures.hpp"

class PicturesTests : public QObject {
  Q_OBJECT

 private slots:
  void pickerLimit_data() {
    QTest::addColumn<int>("have");
    QTest::addColumn<int>("limit");
    QTest::newRow("none held") << 0 << 6;
    QTest::newRow("five held") << 5 << 1;
    QTest::newRow("full") << 6 << 1;
  }
  void pickerLimit() {
    QFETCH(int, have);
    QFETCH(int, limit);
    QCOMPARE(FeedbackPictureRules::pickerLimit(have), limit);
  }
};

QTEST_MAIN(PicturesTests)
#include "PicturesTests.moc"
