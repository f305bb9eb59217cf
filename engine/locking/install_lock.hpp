#pragma once
// Keeps two processes (or two holders in one process) from changing the same
// install root at once. Holding the lock is holding an flock()ed descriptor on
// the lock file; releasing removes the file.
//
// Because release deletes the file, a waiter may lock an inode that the holder
// has just unlinked while a third process creates and locks a new file under
// the same name. Acquire therefore checks, after locking, that the path still
// names the locked inode and starts over when it does not; release unlinks
// while still holding the lock. The descriptor is close-on-exec, so a program
// started while the lock is held never inherits it.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "engine/core/unique_fd.hpp"
#include "engine/state/install_paths.hpp"

namespace TolvarExpress::Locking {

inline constexpr std::string_view InstallLockTimeoutMessage =
    "Another process is changing this installation; timed out waiting for the install lock.";

class InstallLock {
 public:
  // How often a held lock is tried again.
  static constexpr std::chrono::milliseconds PollInterval{50};

  // Creates the control folders of paths, then locks its LockFile as below.
  // Failures to create the folders are raised at once.
  static InstallLock Acquire(const State::InstallPaths& paths, std::chrono::milliseconds timeout);

  // Locks lock_file (created when missing; its folder must exist), trying
  // every PollInterval until timeout has passed. The deadline is tested before
  // each wait, so a zero or negative timeout makes exactly one attempt.
  // Abstractions::TolvarException with InstallLockTimeoutMessage on timeout;
  // any other failure to open or lock the file is raised at once.
  static InstallLock Acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds timeout);

  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&& other) noexcept;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock() { Dispose(); }

  // Releases the lock (removing the lock file); later calls do nothing.
  void Dispose() noexcept;

  const std::filesystem::path& LockFile() const noexcept { return path_; }

 private:
  InstallLock(std::filesystem::path path, Core::UniqueFd fd) noexcept : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  Core::UniqueFd fd_;
};

}  // namespace TolvarExpress::Locking
