#pragma once
// The installation page without its window: the texts and the progress value
// it shows, and how the engine's progress reports become them. Reports
// arrive on worker threads; every change of the page's state is posted to the
// UI thread and made there, in the order posted. Download details are let
// through at most once per ProgressIntervalMs (later ones inside the interval
// are dropped, not queued), so a fast transfer cannot flood the UI queue.
//
// The installation flow (Next) runs on a worker thread: it takes the session's
// bootstrapper (or resolves one for itself), records a first run's
// bootstrapper, stops the running application, runs the bootstrap run with
// this page as its progress sink, shows completion, and ends the process,
// after registering the OS integration and launching the application unless
// the run relaunched a newer installer. Every failure on that road ends on
// the error page.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Quarn.Installer/Tolvar/tolvar_bootstrapper.hpp"
#include "Quarn.Installer/services/debounce_fn.hpp"
#include "engine/abstractions/clock.hpp"
#include "engine/abstractions/process_runner.hpp"
#include "engine/core/logger.hpp"
#include "engine/update/update_progress.hpp"

namespace Quarn {

class InstallationPageModel {
 public:
  static constexpr std::int32_t ProgressIntervalMs = 50;
  // A rate is sampled only over windows longer than this.
  static constexpr std::chrono::milliseconds RateWindow{500};
  static constexpr double BytesPerMegabyte = 1024.0 * 1024.0;
  static constexpr double ApplyProgress = 0.95;

  // Names carried by the change notifications, one per bindable property.
  struct Property {
    static constexpr std::string_view InstallingTitleText = "InstallingTitleText";
    static constexpr std::string_view PhaseText = "PhaseText";
    static constexpr std::string_view DownloadedBytes = "DownloadedBytes";
    static constexpr std::string_view HasVisibleDownloadBytes = "HasVisibleDownloadBytes";
    static constexpr std::string_view SpeedText = "SpeedText";
    static constexpr std::string_view TotalProgress = "TotalProgress";
    static constexpr std::string_view ProgressPercentText = "ProgressPercentText";
  };

  struct Options {
    // Runs an action later on the UI thread, without waiting for it. Required.
    std::function<void(std::function<void()>)> PostToUi;
    // Told the name of each property set (on the UI thread); may be empty.
    std::function<void(std::string_view)> PropertyChanged;
    // Given every progress value set (the bar's fill animation); may be empty.
    std::function<void(double)> DriveFill;
    // The throttle's clock and the rate stopwatch's clock.
    std::shared_ptr<TolvarExpress::Abstractions::IClock> ThrottleClock =
        TolvarExpress::Abstractions::SystemClock::Instance();
    std::function<std::chrono::steady_clock::time_point()> SteadyNow = [] {
      return std::chrono::steady_clock::now();
    };
  };

  // launched_in_place: the installer runs from its install location (an
  // update rather than a first install); read only here.
  InstallationPageModel(bool launched_in_place, Options options);

  static constexpr std::chrono::milliseconds StartDelay{600};
  static constexpr std::chrono::milliseconds CompletionDelay{300};

  // What the flow needs of the process around it.
  struct FlowActions {
    // Resolves a bootstrapper when the session holds none; the flow keeps it
    // to itself (the session stays empty).
    std::function<std::shared_ptr<Tolvar::TolvarBootstrapper>()> Resolve;
    // Blocks the flow's thread.
    std::function<void(std::chrono::milliseconds)> Delay;
    // Starts the installed application; the result is not looked at.
    std::function<void(const TolvarExpress::Abstractions::ProcessStartSpec&)> Launch;
    // The normal end of the process (does not return in production).
    std::function<void()> Exit;
    // Hands a failure to the error page.
    std::function<void(std::exception_ptr)> Fail;
    std::shared_ptr<TolvarExpress::Core::ILogger> Log;
  };

  // The installation flow; worker thread. Failures are caught whole and go
  // to actions.Fail.
  void Next(const FlowActions& actions);

  const std::string& InstallingTitleText() const noexcept { return title_; }
  const std::string& PhaseText() const noexcept { return phase_; }
  const std::optional<std::string>& DownloadedBytes() const noexcept { return downloaded_bytes_; }
  const std::optional<std::string>& SpeedText() const noexcept { return speed_; }
  double TotalProgress() const noexcept { return progress_; }
  std::string ProgressPercentText() const;
  bool HasVisibleDownloadBytes() const noexcept { return downloaded_bytes_ && !downloaded_bytes_->empty(); }

  // UI thread. Each setter notifies every time, also for an unchanged value.
  void SetInstallingTitleText(std::string value);
  void SetPhaseText(std::string value);
  void SetDownloadedBytes(std::optional<std::string> value);
  void SetSpeedText(std::optional<std::string> value);
  void SetTotalProgress(double value);

  // Starts the rate's first window; called once, before the run reports.
  void StartSpeedStopwatch();

  // Any thread: maps one engine report (phase texts compared exactly; other
  // phases ignored) to a posted change of the page.
  void OnProgress(const TolvarExpress::Engine::UpdateProgress& report);

  // UI thread: the download details of one report (phase text, then, with a
  // known total, progress, megabytes and, once a rate window has closed, the
  // rate).
  void ShowDownloadDetail(const TolvarExpress::Engine::UpdateProgress& report);

  // Posts the end of a run: byte row hidden, progress full, completed text.
  void PostCompletion();

  // "1.5 MB / 10.0 MB"; and the rate text of bytes_per_second.
  static std::string FormatMegabytes(std::int64_t received, std::int64_t total);
  static std::string FormatRate(double bytes_per_second);

 private:
  void Notify(std::string_view property) const;
  double ElapsedSeconds() const;

  Options options_;
  DebounceFn throttle_;
  std::string title_;
  std::string phase_;
  std::optional<std::string> downloaded_bytes_;
  std::optional<std::string> speed_;
  double progress_ = 0;
  // Running when set: the start of the current rate window.
  std::optional<std::chrono::steady_clock::time_point> window_start_;
  double last_sample_bytes_ = 0;
};

}  // namespace Quarn
