// A stand-in embedding app for the accessibility test: a settings window with the feedback
// section and the contact row, and a view that carries the idea nudge (counters made eligible,
// no wait). The composer sheets show the real composer view.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "composer/composer.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"
#include "surfaces/surfaces.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
  Feedback::setAppKey(QStringLiteral("surfaces-demo"));
  Feedback::setSnapshotAttachedByDefault(false);
  FeedbackAppearance::applyToApplication();
  FeedbackSurfaces::setComposerFactory(
      [](FeedbackIntent intent, std::optional<QByteArray> screenshot) -> QWidget* {
        return new FeedbackView(intent, std::move(screenshot));
      });
  IdeaNudge::set(QStringLiteral("firstSeen"), 1);
  IdeaNudge::set(QStringLiteral("sessions"), 5);

  QWidget window;
  window.setWindowTitle(QStringLiteral("Settings"));
  window.resize(620, 760);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new FeedbackSettingsSection(&window));
  layout->addWidget(new FeedbackContactUsRow(&window));
  auto* view = new QLabel(QStringLiteral("Content"), &window);
  view->setMinimumHeight(260);
  layout->addWidget(view);
  auto* nudge = new IdeaNudgeOverlay(view);
  nudge->setWaits(std::chrono::milliseconds(300), std::chrono::milliseconds(120000));
  window.show();
  return app.exec();
}
