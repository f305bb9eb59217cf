#include "Quarn.Installer/services/single_instance_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "Quarn.Installer/services/tolvar_settings.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"

namespace Quarn {

namespace {
std::mutex g_mutex;

bool LocksFileAtPath(int fd, const std::string& path) {
  struct stat locked {};
  struct stat current {};
  return ::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &current) == 0 && locked.st_dev == current.st_dev &&
         locked.st_ino == current.st_ino;
}

// The held locks, by install root (see RootKey); guarded by g_mutex.
std::map<std::string, int> g_lock_fds;

// One key for every spelling of a root's control folder, so a root reached
// through another path or a symbolic link is still the root whose lock this
// process holds (a second flock of the same file would wait on our own lock).
std::string RootKey(const TolvarExpress::State::InstallPaths& paths) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(paths.ControlDir(), ec);
  return ec ? std::filesystem::path(paths.ControlDir()).lexically_normal().string() : canonical.string();
}
}  // namespace

int SingleInstanceGuard::LockStream(const TolvarExpress::State::InstallPaths& paths) {
  std::lock_guard guard(g_mutex);
  auto held = g_lock_fds.find(RootKey(paths));
  return held == g_lock_fds.end() ? -1 : held->second;
}

bool SingleInstanceGuard::EnsureSingleInstance() {
  return EnsureSingleInstance(Tolvar::TolvarSettings::Paths(), DefaultWait);
}

bool SingleInstanceGuard::EnsureSingleInstance(const TolvarExpress::State::InstallPaths& paths,
                                               std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  std::lock_guard guard(g_mutex);
  paths.EnsureControlDirs();
  const std::string key = RootKey(paths);
  if (g_lock_fds.count(key) != 0) return true;
  const std::string lock_path = (std::filesystem::path(paths.ControlDir()) / SingleInstanceLockName).string();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Only a lock that another process holds (EWOULDBLOCK) is waited for;
    // any other failure (a read-only or foreign install root) is raised at
    // once, so it is shown instead of taken for a second installer.
    TolvarExpress::Core::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
      if (errno == EINTR) continue;
      TolvarExpress::Core::ThrowLastErrno("open the single-instance lock", lock_path);
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) TolvarExpress::Core::ThrowLastErrno("lock", lock_path);
    } else {
      // The file may have been deleted and made anew between our open and
      // our lock; then another installer can hold the file now at the path,
      // and the lock we got guards nothing: try again like a held lock.
      if (LocksFileAtPath(fd.Get(), lock_path)) {
        g_lock_fds.emplace(key, fd.Release());
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace Quarn
