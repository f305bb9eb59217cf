// The installer as the end-to-end tests run it: the same start-up and pages
// as quarn-installer, pinned to a test release host. The installer reads its
// runtime configuration only from its own resources, so this program adds the
// compiled resource file named by QUARN_TEST_RUNTIME_RCC (its document lies
// in the folder the installer searches) before anything reads it. A successor
// started by a self-update inherits the environment and so the same host.

#include <QResource>
#include <QString>
#include <cstdlib>

#include "Quarn.Installer/app/startup.hpp"
#include "Quarn.Installer/app/startup_clock.hpp"

int main(int argc, char** argv) {
  Quarn::StartupClock::ProcessStart = std::chrono::steady_clock::now();
  if (const char* rcc = std::getenv("QUARN_TEST_RUNTIME_RCC")) {
    if (!QResource::registerResource(QString::fromLocal8Bit(rcc))) return 3;
  }
  Quarn::Startup::Run(argc, argv);
}
