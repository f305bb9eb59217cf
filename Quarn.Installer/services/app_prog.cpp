#include "Quarn.Installer/services/app_prog.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Quarn.Installer/services/app_log.hpp"
#include "Quarn.Installer/services/crash_report_client.hpp"

namespace Quarn {

void AppProg::Exit() noexcept {
  AppLog::CloseAndFlush();
  CrashReporting::EndSession(SessionEndStatus::Exited);
  CrashReporting::Flush(std::chrono::seconds(1));
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace Quarn
