#include "engine/locking/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Locking {
namespace {

enum class Attempt { Locked, Held, Replaced };

// One try: open (or create) the file and lock it without blocking. Locked
// gives the descriptor; Held means another holder has it; Replaced means the
// file we locked is no longer the one at the path (a holder released it in
// between), so trying again at once is right.
Attempt TryLock(const std::filesystem::path& path, Core::UniqueFd& out) {
  Core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) Core::ThrowLastErrno("Opening the install lock", path);
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Attempt::Held;
    Core::ThrowLastErrno("Locking the install lock", path);
  }
  struct stat locked {};
  struct stat current {};
  if (::fstat(fd.Get(), &locked) != 0) Core::ThrowLastErrno("Checking the install lock", path);
  if (::stat(path.c_str(), &current) != 0) {
    if (errno == ENOENT) return Attempt::Replaced;
    Core::ThrowLastErrno("Checking the install lock", path);
  }
  if (locked.st_dev != current.st_dev || locked.st_ino != current.st_ino) return Attempt::Replaced;
  out = std::move(fd);
  return Attempt::Locked;
}

}  // namespace

InstallLock InstallLock::Acquire(const State::InstallPaths& paths, std::chrono::milliseconds timeout) {
  paths.EnsureControlDirs();
  return Acquire(paths.LockFile(), timeout);
}

InstallLock InstallLock::Acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds timeout) {
  // A monotonic deadline: setting the wall clock must not shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Core::UniqueFd fd;
    Attempt attempt = TryLock(lock_file, fd);
    switch (attempt) {
      case Attempt::Locked:
        return InstallLock(lock_file, std::move(fd));
      case Attempt::Replaced:
      case Attempt::Held:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Abstractions::TolvarException(std::string(InstallLockTimeoutMessage));
    }
    // A replaced file was just released: the new one is worth trying at once.
    if (attempt == Attempt::Held) std::this_thread::sleep_for(PollInterval);
  }
}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    Dispose();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void InstallLock::Dispose() noexcept {
  if (!fd_.Valid()) return;
  // Unlink while still holding, so nobody can lock this inode after it has
  // left the path. A file that stays behind (unlink failed) blocks nobody.
  ::unlink(path_.c_str());
  fd_ = Core::UniqueFd();
}

}  // namespace TolvarExpress::Locking
