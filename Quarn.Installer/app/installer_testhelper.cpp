// The installer as the end-to-end tests run it: the same start-up and pages
// as quarn-installer, pinned to a test release host. The installer reads its
// runtime configuration only from its own resources, so this program adds the
// compiled resource file named by QUARN_TEST_RUNTIME_RCC (its document lies
// in the folder the installer searches) before anything reads it. A successor
// started by a self-update inherits the environment and so the same host.
//
// With QUARN_TEST_PRESS_INSTALL set, the program presses the welcome page's
// Install action once the page is shown, as a user would.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QResource>
#include <QString>
#include <QTimer>
#include <cstdlib>

#include "Quarn.Installer/app/page_controllers.hpp"
#include "Quarn.Installer/app/startup.hpp"
#include "Quarn.Installer/app/startup_clock.hpp"

namespace {

Quarn::WelcomeController* FindWelcome(QQuickItem* item) {
  if (auto* found = item->findChild<Quarn::WelcomeController*>(QString(), Qt::FindDirectChildrenOnly)) return found;
  for (QQuickItem* child : item->childItems())
    if (auto* found = FindWelcome(child)) return found;
  return nullptr;
}

void PressInstallWhenShown() {
  if (!std::getenv("QUARN_TEST_PRESS_INSTALL")) return;
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(window);
      if (!quick || !quick->isVisible()) continue;
      if (auto* welcome = FindWelcome(quick->contentItem())) {
        timer->stop();
        welcome->install();
        return;
      }
    }
  });
  timer->start(100);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(PressInstallWhenShown)

int main(int argc, char** argv) {
  Quarn::StartupClock::ProcessStart = std::chrono::steady_clock::now();
  if (const char* rcc = std::getenv("QUARN_TEST_RUNTIME_RCC")) {
    if (!QResource::registerResource(QString::fromLocal8Bit(rcc))) return 3;
  }
  Quarn::Startup::Run(argc, argv);
}
