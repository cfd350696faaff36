#include "test_driver.hpp"

#if FEEDBACK_DEVELOPMENT_BUILD

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

#include <chrono>

#include "composer/composer.hpp"

namespace {

// One script per composer window, in the order the windows appear. Steps:
//   {"waitFor": name}            until a visible widget with that object name exists
//   {"type": name, "text": t}    key presses into that widget
//   {"click": name}              a mouse click at the widget's centre
//   {"record": name}             appends {"name", "text"} to the record file
//   {"recordPictures": true}     appends {"pictures": [{"source", "sha256"}...]}
//   {"recordTime": label}        appends {"time": label, "ns": wall clock} once painted
//   {"recordWhenClosed": label}  appends {"closed": label} once the window is gone
//   {"waitForFile": path}        until that file exists (a test's go-ahead, after a screenshot)
struct Driver {
  QJsonArray scripts;
  QString recordPath;
  int next = 0;
};

Driver* driver = nullptr;

void record(const QJsonObject& entry) {
  QFile file(driver->recordPath);
  if (!file.open(QIODevice::Append))
    return;
  file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
}

QString textOf(QWidget* widget) {
  if (auto* line = qobject_cast<QLineEdit*>(widget))
    return line->text();
  if (auto* edit = qobject_cast<QPlainTextEdit*>(widget))
    return edit->toPlainText();
  if (auto* label = qobject_cast<QLabel*>(widget))
    return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget))
    return button->text();
  return widget->accessibleName();
}

QWidget* find(QWidget* window, const QString& name) {
  for (QWidget* widget : window->findChildren<QWidget*>(name)) {
    if (widget->isVisible())
      return widget;
  }
  return nullptr;
}

void typeInto(QWidget* widget, const QString& text) {
  widget->setFocus(Qt::OtherFocusReason);
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
  }
}

void click(QWidget* widget) {
  const QPointF centre = QRectF(widget->rect()).center();
  const QPointF global = widget->mapToGlobal(centre);
  QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

void recordPictures(FeedbackComposerWindow* composer) {
  QJsonArray pictures;
  for (const FeedbackPicture& picture : composer->view()->pictures()) {
    pictures.append(QJsonObject{
        {QStringLiteral("source"), FeedbackPicture::rawValue(picture.source)},
        {QStringLiteral("sha256"),
         QString::fromLatin1(
             QCryptographicHash::hash(picture.data, QCryptographicHash::Sha256).toHex())}});
  }
  record({{QStringLiteral("pictures"), pictures}});
}

void runSteps(QPointer<QWidget> window, FeedbackComposerWindow* composer, QJsonArray steps,
              int index, QElapsedTimer waited) {
  if (!window || index >= steps.size())
    return;
  const QJsonObject step = steps[index].toObject();
  auto again = [=](int nextIndex, QElapsedTimer timer) {
    QTimer::singleShot(20, qApp, [=] { runSteps(window, composer, steps, nextIndex, timer); });
  };
  QElapsedTimer fresh;
  fresh.start();
  if (step.contains(QStringLiteral("waitFor"))) {
    if (!find(window, step.value(QStringLiteral("waitFor")).toString())) {
      if (waited.elapsed() < 15000)
        return again(index, waited);
      record({{QStringLiteral("timeout"), step.value(QStringLiteral("waitFor"))}});
      return;
    }
  } else if (step.contains(QStringLiteral("waitForFile"))) {
    if (!QFile::exists(step.value(QStringLiteral("waitForFile")).toString())) {
      if (waited.elapsed() < 15000)
        return again(index, waited);
      record({{QStringLiteral("timeout"), step.value(QStringLiteral("waitForFile"))}});
      return;
    }
  } else if (step.contains(QStringLiteral("type"))) {
    if (QWidget* widget = find(window, step.value(QStringLiteral("type")).toString())) {
      typeInto(widget, step.value(QStringLiteral("text")).toString());
    }
  } else if (step.contains(QStringLiteral("click"))) {
    if (QWidget* widget = find(window, step.value(QStringLiteral("click")).toString()))
      click(widget);
  } else if (step.contains(QStringLiteral("record"))) {
    const QString name = step.value(QStringLiteral("record")).toString();
    QWidget* widget = find(window, name);
    record({{QStringLiteral("name"), name},
            {QStringLiteral("text"), widget ? textOf(widget) : QJsonValue()}});
  } else if (step.contains(QStringLiteral("recordTime"))) {
    // After the events already queued (the window's first paint among them).
    const QJsonValue label = step.value(QStringLiteral("recordTime"));
    QTimer::singleShot(0, qApp, [label] {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      record(
          {{QStringLiteral("time"), label},
           {QStringLiteral("ns"),
            QString::number(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())}});
    });
  } else if (step.contains(QStringLiteral("recordWhenClosed"))) {
    const QJsonValue label = step.value(QStringLiteral("recordWhenClosed"));
    QObject::connect(window, &QObject::destroyed, qApp, [label] {
      record({{QStringLiteral("closed"), label}});
    });
  } else if (step.contains(QStringLiteral("recordPictures"))) {
    recordPictures(composer);
  }
  again(index + 1, fresh);
}

}  // namespace

void installTestDriverFromEnvironment() {
  const QString path = qEnvironmentVariable("FEEDBACK_TEST_DRIVER");
  if (path.isEmpty())
    return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return;
  const QJsonObject script = QJsonDocument::fromJson(file.readAll()).object();
  driver = new Driver{script.value(QStringLiteral("composers")).toArray(),
                      script.value(QStringLiteral("record")).toString()};
  FeedbackComposerWindow::setPresentedObserver([](FeedbackComposerWindow* composer) {
    if (driver->next >= driver->scripts.size())
      return;
    const QJsonArray steps = driver->scripts[driver->next++].toArray();
    QElapsedTimer timer;
    timer.start();
    runSteps(QPointer<QWidget>(composer->window()), composer, steps, 0, timer);
  });
}

#else

void installTestDriverFromEnvironment() {}

#endif
