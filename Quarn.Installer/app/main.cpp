// quarn-installer: installs, updates and launches Quarn. Every exit, also
// after a failure (which the window shows), has exit code 0, except when the
// window cannot be opened at all (Startup::PlatformFailedExitCode).

#include "Quarn.Installer/app/startup.hpp"
#include "Quarn.Installer/app/startup_clock.hpp"

int main(int argc, char** argv) {
  Quarn::StartupClock::ProcessStart = std::chrono::steady_clock::now();
  Quarn::Startup::Run(argc, argv);
}
