#pragma once
// Stops every copy of the installed application before an update replaces
// it: the process the pid file names (whatever it runs, even from outside the
// root) and each process whose executable lies under the install root get a
// while to end by itself, then whatever still runs is killed together with
// its descendants, and the pid file is removed. Stopping never fails the
// caller: every error on the way is ignored.
//
// The installer itself and the processes it started are never signalled
// as part of an application's tree: an application that started the
// installer ("Update now") holds it among its descendants, and only the rest
// of that tree is stopped, so the installer carries on with the update.
//
// Only a process that InstallScope counts as the application is ever
// touched: a pid file left by a crashed application whose id now belongs to
// a program started later, a process in a sibling folder whose name merely
// begins with the root's name, or another installer, is left alone. Processes are held through pid
// descriptors, so an id reused meanwhile is never signalled.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "engine/core/logger.hpp"
#include "Quarn.Installer/services/process_handle.hpp"
#include "engine/state/install_paths.hpp"

namespace Quarn::Tolvar {

class AppProcess {
 public:
  static constexpr std::chrono::milliseconds FirstWait{4000};
  static constexpr std::chrono::milliseconds SecondWait{4000};

  // One process to stop, held by a pid descriptor.
  using Handle = ProcessHandle;

  // Collect; when anything runs: the first wait, a kill of each process
  // still running with its descendants, the second wait, and the pid file's
  // removal. When nothing runs, nothing is done and the pid file stays.
  static void Stop(const TolvarExpress::State::InstallPaths& paths,
                   const std::shared_ptr<TolvarExpress::Core::ILogger>& logger, std::stop_token token = {},
                   std::chrono::milliseconds first_wait = FirstWait,
                   std::chrono::milliseconds second_wait = SecondWait);

  // The running processes to stop, the pid file's first, in the order found;
  // never this process.
  static std::vector<Handle> Collect(const TolvarExpress::State::InstallPaths& paths,
                                     const std::shared_ptr<TolvarExpress::Core::ILogger>& logger);

  // Returns when every process has exited, the timeout (one deadline for all)
  // has passed or token is stopped.
  static void WaitForExit(const std::vector<Handle>& processes, std::chrono::milliseconds timeout,
                          std::stop_token token);

  // Kills the process and every descendant it has at this moment, except
  // this process and its own descendants (nothing when process is this one).
  static void KillTree(const Handle& process);

  // Runs action and ignores any failure of it.
  static void TryDo(const std::function<void()>& action) noexcept;

};

}  // namespace Quarn::Tolvar
