#include "host.hpp"

#include "io.hpp"
#include "reopen_service.hpp"
#include "session.hpp"
#include "x11_windows.hpp"

#include <QApplication>
#include <QFuture>
#include <QPromise>
#include <QScreen>

#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "composer/composer.hpp"
#include "look/look.hpp"
#include "loomstead.hpp"
#include "offers/offers.hpp"

namespace FeedbackExternalHost {
namespace {

using detail::ConfigureMessage;
using detail::HostSession;

HostSession* session = nullptr;
std::optional<bool> ownerActiveByHost;  // the host's latest focus word

void hostFocus(bool active) {
  ownerActiveByHost = active;
  FeedbackReporter::shared().watcher().setOwnerActive(active);
}

// The front-most process as far as the owner rules are concerned: the host's word once given.
std::optional<int32_t> frontmostPID() {
  if (ownerActiveByHost)
    return *ownerActiveByHost ? ownerPID() : std::nullopt;
  return detail::x11FrontmostPID();
}

void applySettings(const ConfigureMessage& config) {
  if (config.appKey)
    Feedback::setAppKey(*config.appKey);
  if (config.ingestKey)
    Feedback::setIngestKey(*config.ingestKey);
  if (config.productName)
    Feedback::setProductName(*config.productName);
  if (config.version)
    Feedback::setVersion(*config.version);
  if (config.build)
    Feedback::setBuild(*config.build);
}

QFuture<std::optional<QByteArray>> snapshotFromHost() {
  auto promise = std::make_shared<QPromise<std::optional<QByteArray>>>();
  promise->start();
  requestSnapshot([promise](std::optional<QByteArray> snapshot) {
    promise->addResult(std::move(snapshot));
    promise->finish();
  });
  return promise->future();
}

void configure(const ConfigureMessage& config) {
  applySettings(config);
  Feedback::setSnapshotProvider(snapshotFromHost);
  FeedbackScreenshotWatcher& watcher = FeedbackReporter::shared().watcher();
  watcher.ownerPID = ownerPID();
  watcher.onOwnerResigned = [] {
    FeedbackReporter::shared().dismiss(QStringLiteral("owner went to the background"));
  };
  FeedbackReporter::activate();
}

// The offers never reach the composer or the owner's windows themselves.
void linkOffers() {
  FeedbackReporter::setComposerLink(
      {FeedbackComposerWindow::isOpen,
       [](FeedbackIntent intent, std::optional<QByteArray> screenshot) {
         FeedbackComposerWindow::present(intent, std::move(screenshot));
       },
       FeedbackComposerWindow::owns});
  FeedbackBannerPanel::setOwnerWindowFrame(ownerWindowFrame);
}

[[noreturn]] void endOfInput() {
  ::_exit(0);
}

void reopen(std::optional<int32_t> senderPID) {
  const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
  if (!reopenMayComeForward(active, frontmostPID(), senderPID, ownerPID())) {
    Feedback::log(QStringLiteral(
        "reopen ignored: no person behind it (helper inactive, owner not in front)"));
    return;
  }
  if (FeedbackComposerWindow::isOpen()) {
    FeedbackComposerWindow::present(FeedbackIntent::idea, std::nullopt);
  } else {
    compose();
  }
}

bool processRuns(int32_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void run(int argc, char** argv) {
  detail::claimStandardOutput();
  static int arguments = argc;
  auto* app = new QApplication(arguments, argv);
  // No task-bar entry of its own and no end when the composer closes: only the end of standard
  // input ends the helper.
  app->setQuitOnLastWindowClosed(false);
  if (QCoreApplication::organizationName().isEmpty())
    app->setOrganizationName(QStringLiteral("Orvanti"));
  FeedbackAppearance::applyToApplication();

  Feedback::setLogHandler(
      [](const QString& text) { detail::writeProtocolLine(detail::logLine(text)); });
  session = new HostSession({detail::writeProtocolLine, configure, compose, hostFocus, endOfInput},
                            static_cast<int32_t>(::getppid()));
  FeedbackComposerWindow::setReturnToOwner(returnToOwner);
  linkOffers();

  auto* reopenService = new detail::ReopenService(reopen);
  reopenService->registerOnSessionBus();

  detail::startReadingStandardInput([](const QByteArray& chunk) { session->consume(chunk); });
  app->exec();
  ::_exit(0);
}

void requestSnapshot(SnapshotCompletion completion) {
  if (!session) {
    completion(std::nullopt);
    return;
  }
  session->requestSnapshot(std::move(completion));
}

void compose() {
  requestSnapshot([](std::optional<QByteArray> snapshot) {
    FeedbackComposerWindow::present(FeedbackIntent::idea, std::move(snapshot));
  });
}

bool isHosting() {
  return ownerPID().has_value();
}

std::optional<int32_t> ownerPID() {
  return session ? session->owner() : std::nullopt;
}

std::optional<QRectF> ownerWindowFrame() {
  const auto owner = ownerPID();
  if (!owner)
    return std::nullopt;
  const auto windows = detail::x11WindowDictionaries();
  if (!windows)
    return std::nullopt;
  const QScreen* primary = QGuiApplication::primaryScreen();
  const double height = primary ? primary->geometry().height() : 0;
  return frontWindowFrame(*windows, *owner, height);
}

void returnToOwner() {
  const auto owner = ownerPID();
  if (!owner || !processRuns(*owner))
    return;
  detail::x11ActivateProcess(*owner);
}

}  // namespace FeedbackExternalHost
