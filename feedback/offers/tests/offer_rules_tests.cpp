// The offers' pure rules with their published numbers: fresh screenshots, still captures and
// content sniffing, the tool's grace period, the fire guard, the mute switches, the reporter's
// decision with the quiet period, the banner's geometry, and the idea nudge's counters.
#include <QTest>

#include "offers/offers.hpp"
#include "platform/platform.hpp"

using namespace FeedbackOfferRules;

namespace {

// Checks rules that take the present moment as an argument, so no case waits for a clock or
// touches a real file. Moments are written as seconds from one fixed base through at(), negative
// for the past. The offer rules get their state passed in, and the quiet period travels in an
// OfferRecord that each step takes and returns. The idea nudge keeps its counters in the standard
// defaults instead, so init() puts a new memory store in place before a case and cleanup() removes
// it.
const QDateTime base = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
QDateTime at(double seconds) {
  // Works in whole milliseconds: at(3.9) is 3900 ms after base, at(-15.5) is 15500 ms before it.
  return base.addMSecs(qint64(seconds * 1000));
}
const QStringList png = {"public.png", "public.image", "public.data", "public.item"};

}  // namespace

class OfferRulesTests : public QObject {
  Q_OBJECT

 private slots:
  void freshScreenshot_data() {
    QTest::addColumn<std::optional<QString>>("path");
    // Seconds between the file's creation and now; the test turns it into at(-age), so a negative
    // age is a creation time in the future.
    QTest::addColumn<double>("age");
    QTest::addColumn<bool>("fresh");
    const QString folder = "/home/p/Pictures/Screenshots";
    QTest::newRow("just taken") << std::optional(folder + "/a.png") << 0.0 << true;
    // The rows pin the accepted ages to -2 through 15 s with both ends included; a file stamped
    // slightly ahead of the clock still counts.
    QTest::newRow("15 s old, inclusive") << std::optional(folder + "/a.png") << 15.0 << true;
    QTest::newRow("15.5 s old") << std::optional(folder + "/a.png") << 15.5 << false;
    QTest::newRow("20 s old") << std::optional(folder + "/a.png") << 20.0 << false;
    QTest::newRow("1 s in the future") << std::optional(folder + "/a.png") << -1.0 << true;
    QTest::newRow("2 s in the future") << std::optional(folder + "/a.png") << -2.0 << true;
    QTest::newRow("3 s in the future") << std::optional(folder + "/a.png") << -3.0 << false;
    QTest::newRow("other folder") << std::optional(QString("/home/p/Desktop/a.png")) << 0.0
                                  << false;
    // The file has to lie directly in the folder; being somewhere below it is not enough.
    QTest::newRow("sub-folder") << std::optional(folder + "/old/a.png") << 0.0 << false;
    // Paths are compared by meaning, not letter by letter: the dot and the doubled slash drop out.
    QTest::newRow("unclean path of the folder")
        << std::optional(QString("/home/p/Pictures/./Screenshots//a.png")) << 0.0 << true;
    QTest::newRow("no path") << std::optional<QString>() << 0.0 << false;
  }
  void freshScreenshot() {
    QFETCH(std::optional<QString>, path);
    QFETCH(double, age);
    QFETCH(bool, fresh);
    QCOMPARE(isFreshScreenshot(path, at(-age), "/home/p/Pictures/Screenshots", at(0)), fresh);
    // Run for all rows, so even a path and age that would pass are refused without a date.
    QVERIFY2(!isFreshScreenshot(path, std::nullopt, "/home/p/Pictures/Screenshots", at(0)),
             "a missing creation date never counts");
  }

  void stillCaptureAndSniffing_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("still");
    // The length is given because a QByteArray built from a bare literal stops at the first zero
    // byte, which here would cut the head to 8 of its 16 bytes.
    QTest::newRow("png") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << true << true;
    QTest::newRow("jpeg") << QByteArray("\xFF\xD8\xFF\xE0\0\x10JFIF", 10) << true << true;
    QTest::newRow("gif") << QByteArray("GIF89a....") << true << true;
    QTest::newRow("webp") << QByteArray("RIFF\0\0\0\0WEBPVP8 ", 16) << true << true;
    QTest::newRow("tiff") << QByteArray("II*\0\x08\0\0\0", 8) << true << true;
    // The literal is split because a hex escape swallows all hex digits that follow: joined up,
    // the f of ftyp would become part of the number. The same goes for the mp4 and quicktime rows,
    // where the brand after ftyp is what tells a movie from a picture.
    QTest::newRow("heic") << QByteArray(
                                 "\0\0\0\x18"
                                 "ftypheic\0\0\0\0",
                                 16)
                          << true << true;
    QTest::newRow("mp4 recording") << QByteArray(
                                          "\0\0\0\x20"
                                          "ftypisom\0\0\0\0",
                                          16)
                                   << false << false;
    QTest::newRow("quicktime") << QByteArray(
                                      "\0\0\0\x14"
                                      "ftypqt  \0\0\0\0",
                                      16)
                               << false << false;
    QTest::newRow("webm recording")
        << QByteArray("\x1A\x45\xDF\xA3\x9F\x42\x86\x81", 8) << false << false;
    // Shares its first four bytes with webp; the four letters at offset 8 decide.
    QTest::newRow("avi") << QByteArray("RIFF\0\0\0\0AVI LIST", 16) << false << false;
    // Still but not an image: isStillCapture() rules out movies and nothing else, so a caller
    // needs isImage() beside it, as the watcher's fileAdded() does.
    QTest::newRow("text") << QByteArray("hello, world") << false << true;
    QTest::newRow("empty") << QByteArray() << false << true;
  }
  void stillCaptureAndSniffing() {
    QFETCH(QByteArray, head);
    QFETCH(bool, image);
    QFETCH(bool, still);
    const QStringList types = contentTypeTree(head);
    QCOMPARE(isImage(types), image);
    QCOMPARE(isStillCapture(types), still);
  }

  void stillCaptureLists() {
    // A file whose types are unknown gets the benefit of the doubt; a known list has to be free of
    // movie types.
    QVERIFY(isStillCapture(std::nullopt));
    QVERIFY(isStillCapture(png));
    QVERIFY(!isStillCapture(QStringList{"public.mpeg-4", "public.movie"}));
    QVERIFY(!isStillCapture(QStringList{"public.audiovisual-content"}));
  }

  void capturedWhileActive_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<double>("goneAgo");  // < 0: never seen to quit
    QTest::addColumn<bool>("activeWhenAppeared");
    QTest::addColumn<bool>("activeNow");
    QTest::addColumn<bool>("answer");
    QTest::newRow("tool running, owner was in front") << true << -1.0 << true << false << true;
    // While a tool runs, the state at its appearance decides and the present one is ignored: the
    // owner being in front now does not help.
    QTest::newRow("tool running, owner was not") << true << -1.0 << false << true << false;
    QTest::newRow("tool quit 1 s ago") << false << 1.0 << true << false << true;
    QTest::newRow("tool quit 2.9 s ago") << false << 2.9 << true << false << true;
    // For less than 3 s after the tool quit, its appearance still decides. At exactly 3 s the
    // answer switches to the present, and the owner is behind now.
    QTest::newRow("tool quit 3 s ago: now counts") << false << 3.0 << true << false << false;
    QTest::newRow("tool quit 5 s ago, owner in front") << false << 5.0 << false << true << true;
    QTest::newRow("no tool, owner in front") << false << -1.0 << false << true << true;
    QTest::newRow("no tool, owner behind") << false << -1.0 << true << false << false;
  }
  void capturedWhileActive() {
    QFETCH(bool, running);
    QFETCH(double, goneAgo);
    QFETCH(bool, activeWhenAppeared);
    QFETCH(bool, activeNow);
    QFETCH(bool, answer);
    // An invalid QDateTime stands for a tool that was never seen to quit.
    const QDateTime gone = goneAgo < 0 ? QDateTime() : at(-goneAgo);
    // Qualified because the test method of the same name hides the free function.
    QCOMPARE(FeedbackOfferRules::capturedWhileActive(running, gone, activeWhenAppeared, activeNow,
                                                     at(0)),
             answer);
  }

  void fireGuard() {
    QVERIFY2(fireGuardAllows(QDateTime(), at(0)), "the distant past allows the first firing");
    QVERIFY(!fireGuardAllows(at(0), at(3.9)));
    QVERIFY2(!fireGuardAllows(at(0), at(4)), "4 s exactly is still guarded");
    QVERIFY(fireGuardAllows(at(0), at(4.1)));
  }

  void switches() {
    QVERIFY(envMuted("1", {}));
    QVERIFY(!envMuted("true", {}));
    // The argument is enough by itself, wherever it stands in the list; the variable has to be
    // exactly 1, so true does not count.
    QVERIFY(envMuted("", {"helper", "-FeedbackQAMute"}));
    QVERIFY(envOffers("1", {}));
    QVERIFY(envOffers("", {"helper", "-FeedbackQAOffer"}));
    QVERIFY(!envOffers("0", {"helper"}));
    // The first argument is the host's own setting and wins when present; nullopt leaves the
    // decision to the switch in the second.
    QVERIFY2(!muted(false, true), "suppressPrompts false shows the banner despite the switch");
    QVERIFY(muted(true, false));
    QVERIFY(muted(std::nullopt, true));
    QVERIFY(!muted(std::nullopt, false));
  }

  void offerDecision_data() {
    QTest::addColumn<bool>("muted");
    QTest::addColumn<bool>("composerOpen");
    QTest::addColumn<double>("sinceLast");  // < 0: never offered
    QTest::addColumn<bool>("quiet");
    // Held as int so that QtTest can store, compare and print it without knowing the enum.
    QTest::addColumn<int>("decision");
    QTest::newRow("first offer") << false << false << -1.0 << false << int(OfferDecision::offer);
    // All four obstacles hold at once here, which shows that muting is looked at before the
    // others.
    QTest::newRow("muted wins") << true << true << 1.0 << true << int(OfferDecision::muted);
    QTest::newRow("composer open")
        << false << true << -1.0 << false << int(OfferDecision::composerOpen);
    QTest::newRow("1.5 s after the last")
        << false << false << 1.5 << false << int(OfferDecision::tooSoon);
    // The limit itself is still too soon; an offer has to come more than 2 s after the last.
    QTest::newRow("2 s after the last")
        << false << false << 2.0 << false << int(OfferDecision::tooSoon);
    QTest::newRow("2.1 s after the last")
        << false << false << 2.1 << false << int(OfferDecision::offer);
    QTest::newRow("quiet period") << false << false << -1.0 << true << int(OfferDecision::heldBack);
  }
  void offerDecision() {
    QFETCH(bool, muted);
    QFETCH(bool, composerOpen);
    QFETCH(double, sinceLast);
    QFETCH(bool, quiet);
    QFETCH(int, decision);
    OfferRecord record;
    // The decision is taken at at(0), so the quiet period has 100 s left to run.
    if (quiet)
      record.quietUntil = at(100);
    const QDateTime last = sinceLast < 0 ? QDateTime() : at(-sinceLast);
    QCOMPARE(int(decideOffer(muted, composerOpen, last, record, at(0))), decision);
  }

  // Two closes with the cross in a row start the quiet period; "Tell us" ends it and the row.
  void quietPeriod() {
    const double week = defaultQuietPeriodSeconds;
    QCOMPARE(week, 604800.0);
    // Each record function returns the new record, so the result has to be assigned. The row of
    // closes goes to 1 here, is broken by recordActed(), and starts again with the close at 10 s.
    OfferRecord record = recordClosed({}, at(0), week);
    QVERIFY2(!heldBack(record, at(1)), "one close holds nothing back");
    record = recordActed(record);
    record = recordClosed(record, at(10), week);
    QVERIFY2(!heldBack(record, at(11)), "a press on Tell us broke the row");
    // The second close in a row. The quiet period is counted from this one, not from the first,
    // and ends at 20 + 604800 = 604820 s.
    record = recordClosed(record, at(20), week);
    QVERIFY(heldBack(record, at(21)));
    QVERIFY(heldBack(record, at(20 + week - 1)));
    // The end is exclusive: held back at 604819 s, free at 604820 s.
    QVERIFY2(!heldBack(record, at(20 + week)), "the quiet period ends after 7 days");
    // The totals run on: breaking the row does not take the first close out of the count.
    QCOMPARE(record.closed, 3);
    QCOMPARE(record.acted, 1);
    // The record itself stays held back; it is the returned copy that is free again.
    QVERIFY2(!heldBack(recordActed(record), at(21)), "Tell us ends the quiet period");
  }

  void bannerWidth_data() {
    QTest::addColumn<double>("window");
    QTest::addColumn<double>("panel");
    // The rows fit a capsule 24 narrower than the window, kept between 280 and 460, plus 68 of
    // panel around it. For 200 that is 176, raised to 280, giving 348; for 305 it is 281, giving
    // 349.
    QTest::newRow("200 wide: smallest capsule") << 200.0 << 348.0;
    QTest::newRow("303 wide") << 303.0 << 348.0;
    QTest::newRow("304 wide: capsule of 280") << 304.0 << 348.0;
    QTest::newRow("305 wide") << 305.0 << 349.0;
    QTest::newRow("484 wide: capsule of 460") << 484.0 << 528.0;
    QTest::newRow("1000 wide") << 1000.0 << 528.0;
  }
  void bannerWidth() {
    QFETCH(double, window);
    QFETCH(double, panel);
    QCOMPARE(bannerPanelWidth(window), panel);
  }

  void bannerPlacement() {
    // Bottom-left origin: a 1000 x 600 window at x 100 whose top edge is at y 900.
    QCOMPARE(bannerFrameOverOwner(QRectF(100, 300, 1000, 600)), QRectF(336, 770, 528, 108));
    // The panel is wider than this window and hangs over by 74 on both sides: (200 - 348) / 2 =
    // -74.
    QCOMPARE(bannerFrameOverOwner(QRectF(0, 0, 200, 300)), QRectF(-74, 170, 348, 108));
    // A helper window with a 28-point title bar: the capsule 6 points below the content's top.
    QCOMPARE(bannerFrameOverWindow(QRectF(0, 100, 600, 428), QRectF(0, 0, 600, 400)),
             QRectF(36, 398, 528, 108));
    // The panel may reach past the area: its right edge is 774 + 528 = 1302, 22 beyond 1280, and
    // its top 672 + 108 = 780, 4 above 776.
    QCOMPARE(bannerFrameOnScreen(QRectF(0, 0, 1280, 776)), QRectF(774, 672, 528, 108));
    // With no screen known, the same offsets lead back to an area of 1440 x 900: 934 + 528 - 22 =
    // 1440 and 796 + 108 - 4 = 900.
    QCOMPARE(bannerFrameOnScreen(std::nullopt), QRectF(934, 796, 528, 108));
  }

  // The banner over an owner window partly off its monitor stays within the monitor's visible
  // area (bottom-left origin, a 1280 x 776 area above a 24-point panel).
  void bannerStaysOnScreen_data() {
    QTest::addColumn<QRectF>("owner");
    QTest::addColumn<QRectF>("expected");
    QTest::newRow("on screen: unchanged")
        << QRectF(100, 100, 1000, 600) << QRectF(336, 570, 528, 108);
    QTest::newRow("top edge at the area's top")
        << QRectF(100, 200, 1000, 600) << QRectF(336, 670, 528, 108);
    // Over the owner alone, y would be 1000 - 22 - 108 = 870. It is brought down to 704, where the
    // panel's top of 812 lies 12 above the area's top of 800.
    QTest::newRow("above the top") << QRectF(100, 400, 1000, 600) << QRectF(336, 704, 528, 108);
    // The panel may overhang by 34 at the left, and by 34 at the right in the next row (786 + 528
    // = 1314). That is the margin beside the widest capsule: (528 - 460) / 2 = 34.
    QTest::newRow("off the left") << QRectF(-900, 100, 1000, 600) << QRectF(-34, 570, 528, 108);
    QTest::newRow("off the right") << QRectF(1000, 100, 1000, 600) << QRectF(786, 570, 528, 108);
    // At the bottom the overhang is larger: 24 - 42 = -18.
    QTest::newRow("below the bottom") << QRectF(100, -700, 1000, 600) << QRectF(336, -18, 528, 108);
  }
  void bannerStaysOnScreen() {
    QFETCH(QRectF, owner);
    QFETCH(QRectF, expected);
    const QRectF area(0, 24, 1280, 776);
    QCOMPARE(bannerFrameWithin(bannerFrameOverOwner(owner), area), expected);
  }

  // ---- idea nudge ----

  void init() {
    // QtTest calls init() before every test function and every data row, so counters written by
    // one never reach the next.
    FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
    Feedback::setAppKey("nudge-app");
  }
  void cleanup() { FeedbackPlatform::setStandardDefaults(nullptr); }

  void nudgeSessions() {
    const double day = 86400;
    QCOMPARE(IdeaNudge::noteSession(at(0)), 1);
    QCOMPARE(IdeaNudge::noteSession(at(3 * 3600)), 1);  // within 6 hours: one session
    // The 6 hours run from the start of the counted session, not from the latest call: the next
    // line is a single second after this one and still opens session 2, being 6 h and 1 s after
    // the first.
    QCOMPARE(IdeaNudge::noteSession(at(6 * 3600)), 1);  // exactly 6 hours is not more
    QCOMPARE(IdeaNudge::noteSession(at(6 * 3600 + 1)), 2);
    QVERIFY2(!IdeaNudge::eligible(at(4 * day)), "two sessions are not enough");
    QCOMPARE(IdeaNudge::noteSession(at(2 * day)), 3);
    // Three sessions are on record by now, so the age since first use is all that is left to
    // decide: one second short of 3 days fails, 3 days exactly passes.
    QVERIFY2(!IdeaNudge::eligible(at(3 * day - 1)), "not before day 3");
    QVERIFY(IdeaNudge::eligible(at(3 * day)));
    // Later sessions leave this at the first one's time, kept as seconds since the epoch.
    QCOMPARE(IdeaNudge::get("firstSeen"), double(base.toSecsSinceEpoch()));
  }

  void nudgeEligibility_data() {
    QTest::addColumn<double>("sessions");
    QTest::addColumn<QList<double>>("shownDaysAgo");  // oldest first
    QTest::addColumn<double>("submittedDaysAgo");     // < 0: never
    QTest::addColumn<double>("dismissedDaysAgo");     // < 0: never
    QTest::addColumn<bool>("off");
    QTest::addColumn<bool>("eligible");
    using L = QList<double>;
    QTest::newRow("settled, never shown") << 3.0 << L{} << -1.0 << -1.0 << false << true;
    QTest::newRow("switched off") << 30.0 << L{} << -1.0 << -1.0 << true << false;
    // Together with the next row this places the wait after a report between 89 and 91 days.
    QTest::newRow("sent 89 days ago") << 30.0 << L{} << 89.0 << -1.0 << false << false;
    QTest::newRow("sent 91 days ago") << 30.0 << L{} << 91.0 << -1.0 << false << true;
    // The wait after a dismissal is shorter than after a report: 10 days are too few, 15 are
    // enough.
    QTest::newRow("dismissed 10 days ago") << 30.0 << L{} << -1.0 << 10.0 << false << false;
    QTest::newRow("dismissed 15 days ago") << 30.0 << L{} << -1.0 << 15.0 << false << true;
    QTest::newRow("shown 13 days ago") << 30.0 << L{13} << -1.0 << -1.0 << false << false;
    // After one show the bar rises from 3 sessions to 8; the show itself, 20 days back, is old
    // enough.
    QTest::newRow("shown once, 7 sessions") << 7.0 << L{20} << -1.0 << -1.0 << false << false;
    QTest::newRow("shown once, 8 sessions") << 8.0 << L{20} << -1.0 << -1.0 << false << true;
    // The show 400 days ago has dropped out of the year, so this counts as shown once and again
    // needs 8 sessions.
    QTest::newRow("shows 400 and 20 days ago, 7 sessions")
        << 7.0 << L{400, 20} << -1.0 << -1.0 << false << false;
    QTest::newRow("shows 400 and 20 days ago, 8 sessions")
        << 8.0 << L{400, 20} << -1.0 << -1.0 << false << true;
    // The bar of 8 sessions belongs to the second show; with two shows in the year, 3 sessions do.
    QTest::newRow("shown twice, 3 sessions") << 3.0 << L{60, 30} << -1.0 << -1.0 << false << true;
    QTest::newRow("shown three times in a year")
        << 30.0 << L{300, 200, 100} << -1.0 << -1.0 << false << false;
    // Three shows within a year are the limit. The one 366 days ago no longer counts, which leaves
    // two and room for another.
    QTest::newRow("third of a year ago fell out")
        << 30.0 << L{366, 200, 100} << -1.0 << -1.0 << false << true;
  }
  void nudgeEligibility() {
    QFETCH(double, sessions);
    QFETCH(QList<double>, shownDaysAgo);
    QFETCH(double, submittedDaysAgo);
    QFETCH(double, dismissedDaysAgo);
    QFETCH(bool, off);
    QFETCH(bool, eligible);
    const double day = 86400;
    const double now = double(base.toSecsSinceEpoch()) + 1000 * day;
    // Long past the 3 days of first use, and earlier than the oldest show in the table, so age
    // never decides a row.
    IdeaNudge::set("firstSeen", now - 500 * day);
    IdeaNudge::set("sessions", sessions);
    QList<double> shown;
    for (double ago : shownDaysAgo)
      shown.append(now - ago * day);
    IdeaNudge::setShownAt(shown);
    // A negative value leaves the key unwritten, the state of a store in which this never
    // happened.
    if (submittedDaysAgo >= 0)
      IdeaNudge::set("lastSubmitAt", now - submittedDaysAgo * day);
    if (dismissedDaysAgo >= 0)
      IdeaNudge::set("lastDismissAt", now - dismissedDaysAgo * day);
    if (off)
      IdeaNudge::defaults()->setValue(IdeaNudge::prefix() + "off", true);
    QCOMPARE(IdeaNudge::eligible(QDateTime::fromSecsSinceEpoch(qint64(now), Qt::UTC)), eligible);
  }

  void nudgeRecords() {
    for (int i = 1; i <= 7; ++i)
      IdeaNudge::recordShown(at(i));
    // The list keeps the latest six, oldest first: of the shows at 1 to 7 s, the one at 1 s is
    // dropped.
    QCOMPARE(IdeaNudge::shownAt().size(), 6);
    QCOMPARE(IdeaNudge::shownAt().first(), double(at(2).toSecsSinceEpoch()));

    IdeaNudge::recordDismissal(at(10));
    IdeaNudge::recordDismissal(at(11));
    QVERIFY(!IdeaNudge::flag("off"));
    // A report sets the count of dismissals back to 0, so the two before it do not add to the
    // three that follow.
    IdeaNudge::recordSubmission(at(12));
    QCOMPARE(IdeaNudge::get("dismissals"), 0.0);
    IdeaNudge::recordDismissal(at(13));
    IdeaNudge::recordDismissal(at(14));
    IdeaNudge::recordDismissal(at(15));
    QVERIFY2(IdeaNudge::flag("off"), "the third dismissal since the report switches it off");
    IdeaNudge::recordSubmission(at(16));
    QVERIFY2(IdeaNudge::flag("off"), "a later report does not bring it back");
    QVERIFY(!IdeaNudge::eligible(at(400 * 86400)));

    // A stored value of the wrong type reads as no shows at all instead of failing.
    IdeaNudge::defaults()->setValue(IdeaNudge::prefix() + "shownAt", "not a list");
    QVERIFY(IdeaNudge::shownAt().isEmpty());
  }
};

QTEST_GUILESS_MAIN(OfferRulesTests)
#include "offer_rules_tests.moc"
