#pragma once
// The one answer to "is this ours": whether a path or a running process lies
// under the install root. Paths are compared in canonical form (symbolic
// links resolved), so a home folder reached through a link, or an
// application started through one, is still recognised; the comparison is
// exact (Linux paths), and a sibling folder whose name merely begins with the
// root's name is never under it.
//
// The installer's own files (the bootstrapper and its new and old slots, or
// everything inside them when the bootstrapper is a bundle) lie under the
// root too but are never the application: one installer never takes another
// for the application it must stop or hand a URL to.
//
// The process the application's pid file names is the application whatever
// it runs (a launcher script's shell, an interpreter outside the root), as
// long as it is still the process the file was written for: see
// IsNamedApplication.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/state/install_paths.hpp"

namespace Quarn::Tolvar {

class InstallScope {
 public:
  // Resolves the root (and the installer's files) once.
  explicit InstallScope(const TolvarExpress::State::InstallPaths& paths);

  // The canonical root.
  const std::string& Root() const noexcept { return root_; }

  // True when path lies under the root (resolved first).
  bool Contains(std::string_view path) const;
  // True when the process runs an executable under the root that is not one
  // of the installer's own files; false for a process that has gone or whose
  // executable cannot be read.
  bool IsApplicationProcess(int pid) const;
  // How far a process's start may seem to lie after the pid file that names
  // it was written. The application writes the file once it runs, but a
  // file's time comes from a clock that may lag by a scheduler tick, and the
  // two are compared through the wall clock's present offset from the boot
  // clock, which a small correction of the wall clock moves. An id is never
  // freed and handed to another process within this time.
  static constexpr std::chrono::seconds PidFileClockSlack{1};

  // True when pid is the process a pid file last written at `written` names:
  // it runs as this user and started no later than the file was written (a
  // later process merely took over the id of one that has gone), whatever
  // its executable; never this process, the first process (init), nor one
  // running the installer's files. False for a process that has gone or
  // ended.
  bool IsNamedApplication(int pid, std::chrono::system_clock::time_point written) const;
  // True when the canonical path is the bootstrapper, one of its slots, or
  // inside one of them.
  bool IsInstallerFile(std::string_view canonical) const;

  // True when candidate lies strictly below base: base (trailing separators
  // ignored) followed by a separator, compared exactly. Both must already be
  // canonical; "/" and "" contain nothing.
  static bool IsWithin(std::string_view candidate, std::string_view base);
  // The path with every symbolic link of its existing part resolved and the
  // rest made lexically normal; the absolute path as given when even that
  // fails.
  static std::string Canonical(std::string_view path);
  // The executable a process runs (/proc/<pid>/exe), or none when it cannot
  // be read (another user's process, a zombie, a process that has gone).
  static std::optional<std::string> ExecutableOf(int pid);

 private:
  std::string root_;
  std::string bootstrapper_;
  std::string bootstrapper_new_;
  std::string bootstrapper_old_;
};

}  // namespace Quarn::Tolvar
