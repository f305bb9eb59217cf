#pragma once
// The one normal end of the installer process.

namespace Quarn {

class AppProg {
 public:
  // Closes and flushes the log, ends the crash-reporting session (if one was
  // started) as exited, waits at most 1 s for crash reports to be sent, and
  // ends the process with exit code 0. Callable from any thread; never
  // returns. The process ends without running static destructors, so threads
  // still at work (a report that did not make it within the second, the UI
  // toolkit) cannot hold up or break the exit.
  [[noreturn]] static void Exit() noexcept;
};

// The taskbar identity of the process where a platform has one; here it has
// no effect and answers 0 (success). Nothing in the installer calls it.
class AppUserModel {
 public:
  static int SetCurrentProcessExplicitAppUserModelID(const char* /*application_id*/) noexcept { return 0; }
};

}  // namespace Quarn
