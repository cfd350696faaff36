// Test support: a view opened in one desktop face and switched to another must look exactly like
// one opened in the new face. On a mismatch both pictures go to a folder the failure names.
#pragma once

#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <functional>
#include <memory>

#include "composer/composer.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"

// Opens one view; the returned widget is what a person sees of it (null when it never opened).
using Opener = std::function<std::shared_ptr<QWidget>()>;

inline QImage settled(QWidget* widget) {
  QTest::qWait(300);
  return widget->grab().toImage();
}

inline void verifyFaceSwitchesLive(const Opener& open,
                                   const FeedbackPlatform::DesktopAppearance& from,
                                   const FeedbackPlatform::DesktopAppearance& to) {
  FeedbackAppearance::applyDesktopAppearance(to);
  const auto fresh = open();
  QVERIFY(fresh);
  const QImage expected = settled(fresh.get());
  fresh->hide();

  FeedbackAppearance::applyDesktopAppearance(from);
  const auto switched = open();
  QVERIFY(switched);
  const QImage before = settled(switched.get());
  FeedbackAppearance::applyDesktopAppearance(to);
  const QImage after = settled(switched.get());
  QVERIFY2(before != expected, "the two faces differ");
  if (after != expected) {
    const QString folder = QDir::temp().filePath(QStringLiteral("feedback-appearance"));
    QDir().mkpath(folder);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
    after.save(QDir(folder).filePath(tag + QStringLiteral("-switched.png")));
    expected.save(QDir(folder).filePath(tag + QStringLiteral("-fresh.png")));
    QFAIL(qPrintable(QStringLiteral("switched face differs from a fresh one; see ") + folder));
  }
}
