/*
 * Decides whether the running program's bytes belong at the target path and, if so, writes them to
 * a temporary sibling that is then swapped in. The checks go from cheap to costly: the paths, the
 * recorded version, and last a byte comparison that reads both files. Nothing is written until all
 * of them have passed.
 */
#include "Quarn.Installer/Tolvar/bootstrapper_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Quarn.Installer/services/install_scope.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/file_reader.hpp"

namespace Quarn::Tolvar {

namespace Core = TolvarExpress::Core;
using TolvarExpress::Fs::AtomicFile;

namespace {

// Follows symbolic links, and takes any stat failure, not only a missing file, as no regular file.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  // write may take fewer bytes than asked: with 10 bytes and a first write of 4, the next one asks
  // for the remaining 6.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Core::ThrowLastErrno("write", path);
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

bool BootstrapperPlacement::Place(const std::string& running, const std::string& target,
                                  const std::string& recorded_version, const std::string& own_version,
                                  const std::string& image) {
  const std::string from = InstallScope::Canonical(running);
  const std::string to = InstallScope::Canonical(target);
  if (from == to || InstallScope::IsWithin(from, to)) return false;
  const bool occupied = IsRegularFile(to);
  // Recorded 1.1.0 with own 1.0.0 stops here; 1.0.0 with 1.0.0 goes on to the byte comparison.
  if (occupied && !recorded_version.empty() && recorded_version != own_version) return false;
  const std::string bytes = TolvarExpress::Fs::ReadAllText(image.empty() ? from : image);
  if (occupied && TolvarExpress::Fs::ReadAllText(to) == bytes) return false;

  // Kept in target's folder because a rename cannot cross file systems.
  const std::string temporary = target + std::string(AtomicFile::TempFileInfix) + TolvarExpress::Fs::NewGuidText();
  try {
    Core::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0700));
    if (!file.Valid()) Core::ThrowLastErrno("create", temporary);
    // Explicit, so the user's umask cannot leave the copy unrunnable.
    if (::fchmod(file.Get(), PlacedFileMode) != 0) Core::ThrowLastErrno("make executable", temporary);
    WriteAll(file.Get(), bytes, temporary);
    if (::fsync(file.Get()) != 0) Core::ThrowLastErrno("flush", temporary);
    file.Close(temporary);
    AtomicFile::Swap(temporary, target, /*keep_backup=*/false);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  return true;
}

}  // namespace Quarn::Tolvar
