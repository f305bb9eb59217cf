// Ends through AppProg::Exit after logging and reporting: app_prog_testhelper
// <root> <crash endpoint or "-">. Reports a failure and starts a session
// first, so the exit has something to end and to flush.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "Quarn.Installer/services/app_log.hpp"
#include "Quarn.Installer/services/app_prog.hpp"
#include "Quarn.Installer/services/crash_report_client.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto logger = Quarn::AppLog::Configure(argv[1]);
  Quarn::CrashReportingOptions options;
  options.Endpoint = std::string(argv[2]) == "-" ? "" : argv[2];
  options.Release = "1.2.3";
  Quarn::CrashReporting::Init(options);
  Quarn::CrashReporting::StartSession();
  Quarn::CrashReporting::CaptureException(std::make_exception_ptr(std::runtime_error("reported on the way out")));
  logger->Information("last event before exit");
  Quarn::AppProg::Exit();
}
