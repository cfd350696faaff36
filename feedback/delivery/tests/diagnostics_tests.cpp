// The diagnostics hand-off of a composer opened from the offer banner.
#include <QTest>
#include <thread>

#include "test_environment.hpp"

// Each test plays the uploader through setDiagnosticsUploader() and checks the log lines and the
// code that composerDiagCode() then holds.
class DiagnosticsTests : public QObject {
  Q_OBJECT

 private slots:
  void withoutUploaderNothingHappens() {
    TestEnvironment env;
    QVERIFY(!Feedback::handOffComposerDiagnostics());
    QVERIFY(env.logLines.isEmpty());
  }

  // The code arrives on another thread; it is stored on the main thread, once.
  void codeBecomesTheComposersDiagCode() {
    TestEnvironment env;
    QString reason;
    Feedback::setDiagnosticsUploader([&](const QString& given, auto done) {
      reason = given;
      // join() means both completions have been called before the hand-off returns. The code still
      // reaches the composer through the main thread's event loop, hence the waiting comparison
      // below. The second call, with DG-8, must have no effect.
      std::thread([done] {
        done(QString("DG-7"));
        done(QString("DG-8"));
      }).join();
    });
    QVERIFY(Feedback::handOffComposerDiagnostics());
    QCOMPARE(reason, QString("user-report"));
    QTRY_COMPARE(Feedback::composerDiagCode(), std::optional<QString>("DG-7"));
    // Leaves time for a second log line to appear if DG-8 were handled after all.
    QTest::qWait(20);
    QCOMPARE(env.logLines, QStringList({"feedback: diagnostics bundle uploaded, code=DG-7"}));
    QVERIFY(reportPayloadDiagCode() == "DG-7");
  }

  void noCodeIsLoggedAsFailure() {
    TestEnvironment env;
    Feedback::setDiagnosticsUploader([](const QString&, auto done) { done(std::nullopt); });
    QVERIFY(Feedback::handOffComposerDiagnostics());
    QTRY_COMPARE(env.logLines,
                 QStringList({"feedback: diagnostics bundle upload FAILED (sheet unaffected)"}));
    QCOMPARE(Feedback::composerDiagCode(), std::nullopt);
  }

  // A late answer for an earlier composer must not label the reports of the one now open.
  void answerToAnEarlierHandOffLabelsNothing() {
    TestEnvironment env;
    QList<std::function<void(std::optional<QString>)>> completions;
    Feedback::setDiagnosticsUploader(
        [&](const QString&, auto done) { completions.append(std::move(done)); });
    Feedback::handOffComposerDiagnostics();
    // Resetting the code ends the first hand-off, which makes its completion a late one.
    Feedback::setComposerDiagCode(std::nullopt);
    Feedback::handOffComposerDiagnostics();
    completions[0](QString("DG-OLD"));
    // The late answer is still logged. Waiting for that line proves it was processed before the
    // code is checked.
    QTRY_COMPARE(env.logLines.size(), 1);
    QCOMPARE(Feedback::composerDiagCode(), std::nullopt);
    completions[1](QString("DG-NEW"));
    QTRY_COMPARE(Feedback::composerDiagCode(), std::optional<QString>("DG-NEW"));
  }

 private:
  static QString reportPayloadDiagCode() {
    // The extra fields are empty, so the code comes from reportBundle()'s fallback to the
    // composer.
    QJsonObject report = Feedback::reportPayload(FeedbackIntent::bug, "m", "", "", {}, std::nullopt,
                                                 QUuid::createUuid(), {}, std::nullopt);
    return report["bundle"].toObject()["diag_code"].toString();
  }
};

QTEST_MAIN(DiagnosticsTests)
#include "diagnostics_tests.moc"
