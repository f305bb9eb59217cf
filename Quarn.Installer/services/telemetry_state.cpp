/*
 * Holds back crash events, transactions and trace samples until BeginTelemetry sets one
 * process-wide flag. CrashReportingOptionsFor hands the client pointers to the filters and the
 * sampler, which read the flag at each call, so options built while the gate is closed need no
 * change once it opens.
 */
#include "Quarn.Installer/services/telemetry_state.hpp"

#include "Quarn.Installer/services/command_line.hpp"

namespace Quarn {

const std::string_view TelemetryState::CrashReportingEndpoint = QUARN_CRASH_REPORTING_ENDPOINT;
const std::string_view TelemetryState::InformationalVersion = QUARN_INSTALLER_VERSION;

void TelemetryState::BeginTelemetry() noexcept {
  // Set before the session starts, so whatever StartSession leads to already finds the gate open.
  enabled_.store(true, std::memory_order_release);
  CrashReporting::StartSession();
}

std::optional<CrashEvent> TelemetryState::FilterEvent(CrashEvent event, const CrashHint&) {
  if (!Enabled()) return std::nullopt;
  return event;
}

std::optional<CrashTransaction> TelemetryState::FilterTransaction(CrashTransaction transaction, const CrashHint&) {
  if (!Enabled()) return std::nullopt;
  return transaction;
}

double TelemetryState::SampleTraces(const SamplingContext&) { return Enabled() ? 1.0 : 0.0; }

CrashReportingOptions TelemetryState::CrashReportingOptionsFor(const std::vector<std::string>& arguments,
                                                               std::string_view endpoint) {
  CrashReportingOptions options;
  // The flag on the command line wins over any endpoint passed in.
  options.Endpoint = CommandLine::HasFlag(arguments, CrashReportingOffFlag) ? std::string() : std::string(endpoint);
  options.AutoSessionTracking = false;
  options.EventFilter = &FilterEvent;
  options.TransactionFilter = &FilterTransaction;
  options.TracesSampler = &SampleTraces;
  options.Release = std::string(InformationalVersion);
  return options;
}

}  // namespace Quarn
