/*
 * Mounts a size-limited tmpfs, fills it on request and detaches it at the end of the object's
 * life. Mount creates the object only after the system call succeeded, so the destructor has a
 * mount to remove.
 */
#include "test-support/scoped_tmpfs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/unique_fd.hpp"

namespace TolvarTest {

namespace fs = std::filesystem;

namespace {

// Once per process: a mount namespace of its own, whose mounts do not reach
// the namespace it came from. False when the process cannot have one.
bool InOwnMountNamespace() {
  // The static runs the attempt once and keeps its answer for later calls.
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace starts with the propagation settings of the old one, so without making every
    // mount private a later mount could still spread back.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return entered;
}

}  // namespace

std::unique_ptr<ScopedTmpfs> ScopedTmpfs::Mount(const fs::path& folder, std::size_t bytes,
                                                std::string& why_not) {
  fs::create_directories(folder);
  // It must come before the mount. The result is ignored because the mount is tried either way and
  // reports its own error.
  InOwnMountNamespace();
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tolvar-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not = "cannot mount a tmpfs on " + folder.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<ScopedTmpfs>(new ScopedTmpfs(folder));
}

ScopedTmpfs::~ScopedTmpfs() {
  // Lazily: a descriptor still open below the folder must not keep it mounted.
  ::umount2(folder_.c_str(), MNT_DETACH);
}

void ScopedTmpfs::Fill(const fs::path& filler, std::size_t leave_free) const {
  TolvarExpress::Core::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) throw std::runtime_error("cannot create " + filler.string() + ": " + std::strerror(errno));
  const std::vector<char> block(64 * 1024, 'f');
  off_t written = 0;
  while (true) {
    ssize_t n = ::write(fd.Get(), block.data(), block.size());
    if (n > 0) {
      written += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full file system is the expected end of the loop. A last partial block is counted first,
    // and the next write then reports ENOSPC.
    if (n < 0 && errno == ENOSPC) break;
    throw std::runtime_error("cannot fill " + folder_.string() + ": " + std::strerror(errno));
  }
  // With 1048576 bytes written and 4096 to leave free, the file is cut to 1044480. Asking for as
  // much as was written, or more, empties it.
  const off_t keep = written > static_cast<off_t>(leave_free) ? written - static_cast<off_t>(leave_free) : 0;
  if (::ftruncate(fd.Get(), keep) != 0)
    throw std::runtime_error("cannot shorten " + filler.string() + ": " + std::strerror(errno));
}

}  // namespace TolvarTest
