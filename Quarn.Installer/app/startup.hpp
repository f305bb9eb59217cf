#pragma once
// The installer's way from the process entry to its window: the log, the
// checks made before any window exists (on their own thread while the UI
// thread waits), then crash reporting and the window.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quarn.Installer/services/deep_link.hpp"
#include "Quarn.Installer/services/process_handle.hpp"
#include "engine/abstractions/process_runner.hpp"
#include "engine/core/logger.hpp"

namespace Quarn {

namespace Tolvar {
class TolvarBootstrapper;
}

class Startup {
 public:
  // Fixed texts of the start-up; the launch failure reaches the error page.
  static constexpr std::string_view LaunchFailedMessage =
      "Quarn was installed but did not start. Try starting it again.";

  // What a user who started the installer from a terminal reads there: one
  // line "<ProgramName>: <what>: <cause> (log: <file>)". A window that cannot
  // be opened at all (no display) ends the process with
  // PlatformFailedExitCode, the one exit that is not 0; a start-up error is
  // also shown on the error page.
  static constexpr std::string_view ProgramName = "quarn-installer";
  static constexpr std::string_view PlatformFailedText = "cannot open its window";
  static constexpr std::string_view StartupFailedText = "cannot start";
  static constexpr int PlatformFailedExitCode = 1;
  static constexpr std::string_view PlatformFailedLog = "The window cannot be opened: {Cause}";

  // Log templates of the checks.
  static constexpr std::string_view UrlHandedOffLog = "Handed {Url} to the running application; exiting";
  static constexpr std::string_view UrlNotHandedOffLog =
      "The application runs but {Url} was not handed to it; exiting";
  static constexpr std::string_view ChecksStartLog = "Installer {Version} starting; checks before the window";
  static constexpr std::string_view InPlaceLog = "Launched from the install location {Location}";
  static constexpr std::string_view OutOfPlaceLog = "Launched from outside the install location {Location}";
  static constexpr std::string_view ResolvedLog = "Resolved release {ReleaseId} on channel {Channel}";
  static constexpr std::string_view ToWelcomeLog =
      "Running outside the install location; opening the welcome page";
  static constexpr std::string_view NeedsWorkLog =
      "The installation needs work; opening the installation page";
  static constexpr std::string_view FastPathLog = "Nothing to do; launching the installed application";
  static constexpr std::string_view LaunchFailedLog = "The installed application did not start";
  static constexpr std::string_view ChecksFailedLog = "The checks before the window failed";
  static constexpr std::string_view ChecksEndLog = "Checks before the window finished";

  // What the checks ask of the process and the machine. System() holds the
  // real services; tests put fakes in their place.
  //
  // The two exits never return in the real process. When one does return
  // (only a test's), the checks end right there, as the process would have:
  // nothing after the exit runs and nothing more is logged.
  struct Checks {
    // Hands a URL of the application's scheme to the installed application:
    // whether the URL went into its mailbox and whether it runs (the
    // installer then ends).
    std::function<Tolvar::DeepLink::StashResult(const std::string& url)> HandOffUrl;
    // False when another installer held the single-instance lock too long.
    std::function<bool()> EnsureSingleInstance;
    // The running executable's path, when the platform has one.
    std::function<std::optional<std::string>()> ExecutablePath;
    // The folder under which this installer counts as running in place.
    std::function<std::string()> InstallProbePath;
    // The current release and the bridge over it; raises what the resolution raises.
    std::function<std::shared_ptr<Tolvar::TolvarBootstrapper>(std::shared_ptr<TolvarExpress::Core::ILogger>)>
        Resolve;
    // Starts the installed application; none when no process was started.
    std::function<std::optional<ProcessHandle>(const TolvarExpress::Abstractions::ProcessStartSpec&)>
        StartApplication;
    // The normal end of the installer (log closed, reports flushed, code 0).
    std::function<void()> Exit;
    // Ends the process at once with the code, without the normal end.
    std::function<void(int code)> ExitAtOnce;
    std::shared_ptr<TolvarExpress::Core::ILogger> Log;

    // The real services and the process-wide log as it is when called.
    static Checks System();
  };

  // The pre-window checks. Ends the process (exit code 0) for a URL handed to
  // the running application, for a second installer and for the fast path;
  // otherwise leaves ZeState and the session filled for the pages. A failure
  // never leaves: it becomes ZeState::StartupError.
  static void ValidateVersion(const std::vector<std::string>& arguments);
  static void ValidateVersion(const std::vector<std::string>& arguments, const Checks& checks);

  // The whole start-up and the UI's run; never returns.
  [[noreturn]] static void Run(int argc, char** argv);
};

}  // namespace Quarn
