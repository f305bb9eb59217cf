#pragma once
// The installer's way from the process entry to its window: the log, the
// checks made before any window exists (on their own thread while the UI
// thread waits), then crash reporting and the window.

#include <string>
#include <vector>

namespace Quarn {

class Startup {
 public:
  // Fixed texts of the start-up; the launch failure reaches the error page.
  static constexpr std::string_view LaunchFailedMessage =
      "Quarn was installed but did not start. Try starting it again.";

  // The pre-window checks. Ends the process (exit code 0) for a URL handed to
  // the running application, for a second installer and for the fast path;
  // otherwise leaves ZeState and the session filled for the pages. A failure
  // never leaves: it becomes ZeState::StartupError.
  static void ValidateVersion(const std::vector<std::string>& arguments);

  // The whole start-up and the UI's run; never returns.
  [[noreturn]] static void Run(int argc, char** argv);
};

}  // namespace Quarn
