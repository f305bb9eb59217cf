/*
 * Turns engine progress reports into the texts and progress value of the installation page, and
 * runs the flow that produces them. Next works through the bootstrapper on its own thread and
 * hands OnProgress to the run as its sink. OnProgress changes no page state itself: it posts
 * actions that call the setters, and each setter stores its value and then notifies. The rate
 * depends on a stopwatch that Next starts before the run, and on the byte count kept from the last
 * sample.
 */
#include "Quarn.Installer/pages/installation_page_model.hpp"

#include <fmt/format.h>

#include "Quarn.Installer/pages/installation_texts.hpp"

namespace Quarn {

namespace Texts = InstallationTexts;
using TolvarExpress::Engine::UpdateProgress;

namespace {

std::string_view OutcomeName(TolvarExpress::Engine::BootstrapOutcome outcome) {
  switch (outcome) {
    case TolvarExpress::Engine::BootstrapOutcome::Relaunched: return "Relaunched";
    case TolvarExpress::Engine::BootstrapOutcome::Updated: return "Updated";
    case TolvarExpress::Engine::BootstrapOutcome::UpToDate: return "UpToDate";
  }
  // Reached when the value matches no enumerator, so the log entry still gets a name.
  return "unknown";
}

}  // namespace

// throttle_ reads the clock out of options_, not out of the moved-from parameter, which relies on
// options_ being declared before it.
InstallationPageModel::InstallationPageModel(bool launched_in_place, Options options)
    : options_(std::move(options)),
      throttle_(ProgressIntervalMs, options_.ThrottleClock),
      title_(Texts::InstallTitleText),
      phase_(Texts::PreparingPhaseText) {
  // Goes through the setter, so PropertyChanged may be called during construction and whatever it
  // touches must already exist.
  if (launched_in_place) SetInstallingTitleText(std::string(Texts::UpdateTitleText));
}

// Rounds to a whole number, so 0.15 gives "15%" and 0.996 already reads "100%".
std::string InstallationPageModel::ProgressPercentText() const {
  return fmt::format(fmt::runtime(Texts::PercentNumberFormat), progress_ * 100) + std::string(Texts::PercentSuffix);
}

void InstallationPageModel::Notify(std::string_view property) const {
  if (options_.PropertyChanged) options_.PropertyChanged(property);
}

void InstallationPageModel::SetInstallingTitleText(std::string value) {
  title_ = std::move(value);
  Notify(Property::InstallingTitleText);
}

void InstallationPageModel::SetPhaseText(std::string value) {
  phase_ = std::move(value);
  Notify(Property::PhaseText);
}

void InstallationPageModel::SetDownloadedBytes(std::optional<std::string> value) {
  downloaded_bytes_ = std::move(value);
  Notify(Property::DownloadedBytes);
  // Visibility is derived from the same field, so a listener has to be told about both.
  Notify(Property::HasVisibleDownloadBytes);
}

void InstallationPageModel::SetSpeedText(std::optional<std::string> value) {
  speed_ = std::move(value);
  Notify(Property::SpeedText);
}

void InstallationPageModel::SetTotalProgress(double value) {
  progress_ = value;
  Notify(Property::TotalProgress);
  Notify(Property::ProgressPercentText);
  if (options_.DriveFill) options_.DriveFill(value);
}

void InstallationPageModel::StartSpeedStopwatch() { window_start_ = options_.SteadyNow(); }

double InstallationPageModel::ElapsedSeconds() const {
  // With no stopwatch started the elapsed time is 0, which never exceeds RateWindow, so no rate is
  // shown.
  if (!window_start_) return 0;
  return std::chrono::duration<double>(options_.SteadyNow() - *window_start_).count();
}

void InstallationPageModel::OnProgress(const UpdateProgress& report) {
  namespace Engine = TolvarExpress::Engine;
  if (report.Phase == Engine::DownloadPhase) {
    // The posted action copies report because it runs after this call may have returned. The
    // throttle sits before the post, so a dropped detail never enters the UI queue.
    throttle_.Wrap()([&] { options_.PostToUi([this, report] { ShowDownloadDetail(report); }); });
  } else if (report.Phase == Engine::ApplyPhase) {
    options_.PostToUi([this] {
      SetPhaseText(std::string(Texts::ApplyPhaseText));
      // Absent values clear the download's byte count and rate, which no longer apply in this
      // phase.
      SetDownloadedBytes(std::nullopt);
      SetSpeedText(std::nullopt);
      SetTotalProgress(ApplyProgress);
    });
  } else if (report.Phase == Engine::StartPhase) {
    options_.PostToUi([this] { SetPhaseText(std::string(Texts::StartPhaseText)); });
  } else if (report.Phase == Engine::DonePhase) {
    options_.PostToUi([this] {
      SetPhaseText(std::string(Texts::DonePhaseText));
      SetTotalProgress(1.0);
    });
  }
}

void InstallationPageModel::ShowDownloadDetail(const UpdateProgress& report) {
  SetPhaseText(std::string(Texts::DownloadItemPrefix) + report.Item.value_or("") + std::string(Texts::DownloadItemSuffix));
  // Without a positive total the progress, byte row, rate and sampling window all keep their
  // previous state.
  if (!report.TotalBytes || *report.TotalBytes <= 0) return;
  SetTotalProgress(report.Fraction.value_or(0.0));
  SetDownloadedBytes(FormatMegabytes(report.BytesReceived, *report.TotalBytes));

  double seconds = ElapsedSeconds();
  // A window of exactly 0.5 s is still too short; it stays open and the next report measures from
  // the same start.
  if (seconds <= std::chrono::duration<double>(RateWindow).count()) return;
  // The mean over the window: 1,048,576 new bytes in 2 s are 524,288 B/s, shown as "512 KB/s".
  SetSpeedText(FormatRate((static_cast<double>(report.BytesReceived) - last_sample_bytes_) / seconds));
  // The byte count and the window start must move together, or the next rate would divide bytes of
  // one span by the time of another.
  last_sample_bytes_ = static_cast<double>(report.BytesReceived);
  window_start_ = options_.SteadyNow();
}

void InstallationPageModel::Next(const FlowActions& actions) {
  namespace Engine = TolvarExpress::Engine;
  auto log = actions.Log ? actions.Log : TolvarExpress::Core::NullLogger::Instance();
  log->Information(Texts::FlowStartLog);
  try {
    actions.Delay(StartDelay);
    auto bootstrapper = Tolvar::TolvarSession::Current();
    // Resolve is called only for an empty session, so it may be left unset when the session is
    // filled.
    if (!bootstrapper) bootstrapper = actions.Resolve();
    bootstrapper->EnsureBootstrapperInstalled();
    // Posted before the stop, which may take a while, so the page can show the reason for the
    // wait.
    options_.PostToUi([this] { SetPhaseText(std::string(Texts::StoppingAppPhaseText)); });
    bootstrapper->StopRunningApp();
    // Started after the stop so that its duration does not lower the first rate, and before Run so
    // that the first report finds it set.
    StartSpeedStopwatch();
    auto outcome = bootstrapper->Run([this](const UpdateProgress& report) { OnProgress(report); });
    log->Information(Texts::FlowOutcomeLog, {{"Outcome", OutcomeName(outcome)}});
    // Queued behind the run's own reports, so it has the last word on the page; the delay that
    // follows leaves it time to be seen.
    PostCompletion();
    actions.Delay(CompletionDelay);
    if (outcome == Engine::BootstrapOutcome::Relaunched) {
      log->Information(Texts::RelaunchExitLog);
      actions.Exit();
      // Needed wherever Exit returns, as it does in tests; otherwise the flow would go on to
      // register and launch.
      return;
    }
    bootstrapper->RegisterOsIntegration();
    actions.Launch(bootstrapper->BuildLaunchStartInfo());
    actions.Exit();
    return;
  } catch (...) {
    log->Error(Texts::FlowErrorLog, {}, std::current_exception());
    actions.Fail(std::current_exception());
  }
  // Reached after a failure; both successful paths return above.
  log->Information(Texts::FlowEndLog);
}

void InstallationPageModel::PostCompletion() {
  options_.PostToUi([this] {
    // An empty string hides the byte row just as an absent value does, because
    // HasVisibleDownloadBytes requires a non-empty text.
    SetDownloadedBytes(std::string());
    SetTotalProgress(1.0);
    SetPhaseText(std::string(Texts::CompletedPhaseText));
  });
}

std::string InstallationPageModel::FormatMegabytes(std::int64_t received, std::int64_t total) {
  auto megabytes = [](std::int64_t bytes) {
    return fmt::format(fmt::runtime(Texts::MegabyteNumberFormat), static_cast<double>(bytes) / BytesPerMegabyte);
  };
  return megabytes(received) + std::string(Texts::MegabytesSeparatorText) + megabytes(total) +
         std::string(Texts::MegabytesSuffixText);
}

std::string InstallationPageModel::FormatRate(double bytes_per_second) {
  // Strictly greater: 1,048,576 B/s reads "1024 KB/s", and one byte more reads "1.0 MB/s".
  if (bytes_per_second > BytesPerMegabyte)
    return fmt::format(fmt::runtime(Texts::MegabyteNumberFormat), bytes_per_second / BytesPerMegabyte) +
           std::string(Texts::MegabytesPerSecondSuffix);
  return fmt::format(fmt::runtime(Texts::PercentNumberFormat), bytes_per_second / 1024.0) +
         std::string(Texts::KilobytesPerSecondSuffix);
}

}  // namespace Quarn
