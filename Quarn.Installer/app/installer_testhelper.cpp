// The installer as the end-to-end tests run it: the same start-up and pages
// as quarn-installer, pinned to a test release host. The installer reads its
// runtime configuration only from its own resources, so this program adds the
// compiled resource file named by QUARN_TEST_RUNTIME_RCC (its document lies
// in the folder the installer searches) before anything reads it. A successor
// started by a self-update inherits the environment and so the same host.
//
// With QUARN_TEST_PRESS_INSTALL set, the program presses the welcome page's
// Install action once the page is shown, as a user would. A value other than
// "1" names a file: the press then waits until that file exists too, so a
// test can change the world while the page is up.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QResource>
#include <QString>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <string>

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
  const char* press = std::getenv("QUARN_TEST_PRESS_INSTALL");
  if (!press) return;
  const std::string go = std::string(press) == "1" ? std::string() : std::string(press);
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, timer, [timer, go] {
    if (!go.empty() && !std::filesystem::exists(go)) return;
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
