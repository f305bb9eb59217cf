#pragma once
// Two process-wide holders. ZeState carries the outcome of the pre-window
// checks to the pages (written before the window exists, read after).
// TelemetryState is the gate of crash and usage reporting: reporting is set up
// at start-up but sends nothing until the user starts an installation.

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Quarn.Installer/services/crash_report_client.hpp"

namespace Quarn {

struct ZeState {
  static inline bool IsNotLaunchedFromRootFolder = false;
  static inline std::exception_ptr StartupError = nullptr;
};

class TelemetryState {
 public:
  // The command-line flag that turns crash reporting off.
  static constexpr std::string_view CrashReportingOffFlag = "--no-crash-reports";
  // The crash-reporting service address, a setting of the build
  // (QUARN_CRASH_REPORTING_ENDPOINT).
  static const std::string_view CrashReportingEndpoint;
  // The installer's informational version, a setting of the build.
  static const std::string_view InformationalVersion;

  static bool Enabled() noexcept { return enabled_.load(std::memory_order_acquire); }
  // Opens the gate for the rest of the process, then starts the
  // crash-reporting session.
  static void BeginTelemetry() noexcept;

  // The gate's filters and sampler: pass and 1.0 once telemetry has begun,
  // drop and 0.0 before.
  static std::optional<CrashEvent> FilterEvent(CrashEvent event, const CrashHint& hint);
  static std::optional<CrashTransaction> FilterTransaction(CrashTransaction transaction, const CrashHint& hint);
  static double SampleTraces(const SamplingContext& context);

  // The start-up options of the crash-reporting client, in the order the
  // client takes them: the endpoint (empty when CrashReportingOffFlag is among
  // the arguments), no automatic session, the gate's filters and sampler, and
  // the installer's version as the release.
  static CrashReportingOptions CrashReportingOptionsFor(const std::vector<std::string>& arguments,
                                                        std::string_view endpoint = CrashReportingEndpoint);

 private:
  static inline std::atomic<bool> enabled_{false};
};

}  // namespace Quarn
