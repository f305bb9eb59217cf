#include "engine/fs/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include <openssl/rand.h>

#include "engine/core/unique_fd.hpp"
#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::Fs {
namespace {

namespace stdfs = std::filesystem;

std::mutex& SleeperMutex() {
  static std::mutex mutex;
  return mutex;
}

RetrySleeper& CurrentSleeper() {
  static RetrySleeper sleeper;
  return sleeper;
}

std::string MoveOperation(const stdfs::path& source) { return "move '" + source.string() + "' to"; }

// Full form of path; its parent folder is created with missing parents.
std::string PrepareParent(const stdfs::path& path) {
  std::string full = GetFullPath(path.native());
  stdfs::path parent = stdfs::path(full).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) Core::ThrowErrno(ec.value(), "create folder", parent);
  }
  return full;
}

// Flushes a folder's entries (renames, creations) to disk. File systems that
// cannot sync folders report EINVAL; there is nothing more to do on them.
void SyncFolder(const stdfs::path& folder) {
  const stdfs::path& target = folder.empty() ? stdfs::path(".") : folder;
  Core::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) Core::ThrowLastErrno("open folder", target);
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) Core::ThrowLastErrno("flush folder", target);
}

void SyncParentFolder(const stdfs::path& path) { SyncFolder(path.parent_path()); }

void SyncParentFolders(const stdfs::path& a, const stdfs::path& b) {
  SyncParentFolder(b);
  if (a.parent_path() != b.parent_path()) SyncParentFolder(a);
}

// A rename that fails with EEXIST when anything exists at the destination
// (plain rename replaces files and empty folders).
void RenameNoReplace(const stdfs::path& source, const stdfs::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EINVAL) {
    // The file system lacks no-replace renames: check, then rename.
    struct stat st;
    if (::lstat(destination.c_str(), &st) == 0) Core::ThrowErrno(EEXIST, MoveOperation(source), destination);
    if (::rename(source.c_str(), destination.c_str()) == 0) return;
    error = errno;
  }
  Core::ThrowErrno(error, MoveOperation(source), destination);
}

void RenameReplacing(const stdfs::path& source, const stdfs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0)
    Core::ThrowLastErrno(MoveOperation(source), destination);
}

enum class Kind { Missing, File, Folder };

// What lstat sees: a symbolic link counts as a file, whatever it points to.
Kind EntryKind(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Kind::Missing;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

bool IsFolder(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void WriteAll(int fd, std::span<const std::byte> bytes, const stdfs::path& path,
              const std::stop_token& token) {
  constexpr std::size_t kPiece = 1024 * 1024;
  while (!bytes.empty()) {
    Core::ThrowIfStopRequested(token);
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("write", path);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string NewGuidText() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw Core::InvalidOperationException("No random bytes available.");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '\0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

void AtomicFile::SleepBeforeRetry(std::size_t attempt) {
  std::chrono::milliseconds delay(Delays[attempt]);
  RetrySleeper sleeper;
  {
    std::lock_guard lock(SleeperMutex());
    sleeper = CurrentSleeper();
  }
  if (sleeper)
    sleeper(delay);
  else
    std::this_thread::sleep_for(delay);
}

ScopedRetrySleeper::ScopedRetrySleeper(RetrySleeper sleeper) {
  std::lock_guard lock(SleeperMutex());
  previous_ = std::exchange(CurrentSleeper(), std::move(sleeper));
}

ScopedRetrySleeper::~ScopedRetrySleeper() {
  std::lock_guard lock(SleeperMutex());
  CurrentSleeper() = std::move(previous_);
}

void AtomicFile::WriteAllBytes(const stdfs::path& path, std::span<const std::byte> bytes, bool keep_backup,
                               std::stop_token token) {
  std::string full = PrepareParent(path);
  std::string temporary = full + std::string(TempFileInfix) + NewGuidText();

  Core::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.Get() < 0) Core::ThrowLastErrno("create", temporary);
  WriteAll(file.Get(), bytes, temporary, token);
  Core::ThrowIfStopRequested(token);
  if (::fsync(file.Get()) != 0) Core::ThrowLastErrno("flush", temporary);
  file.Close(temporary);

  Swap(temporary, full, keep_backup);
}

void AtomicFile::WriteAllText(const stdfs::path& path, std::string_view text, bool keep_backup,
                              std::stop_token token) {
  WriteAllBytes(path, std::as_bytes(std::span(text.data(), text.size())), keep_backup, std::move(token));
}

void AtomicFile::Swap(const stdfs::path& source, const stdfs::path& target, bool keep_backup) {
  if (EntryKind(target) != Kind::File) {
    Retry([&] { RenameNoReplace(source, target); });
    SyncParentFolders(source, target);
    return;
  }
  ClearReadOnly(target);
  if (!keep_backup) {
    Retry([&] { RenameReplacing(source, target); });
    SyncParentFolders(source, target);
    return;
  }

  // The old target gets a second name first, so the target name is never
  // missing; the old backup is only replaced once the new target is in place,
  // so a failed replacement leaves target and backup as they were.
  std::string backup = target.native() + std::string(BackupSuffix);
  ClearReadOnly(backup);
  std::string pending_backup;
  Retry([&] {
    std::string link_name = backup + std::string(TempFileInfix) + NewGuidText();
    if (::link(target.c_str(), link_name.c_str()) != 0)
      Core::ThrowLastErrno("link '" + target.string() + "' as", link_name);
    if (::rename(source.c_str(), target.c_str()) != 0) {
      int error = errno;
      ::unlink(link_name.c_str());
      Core::ThrowErrno(error, MoveOperation(source), target);
    }
    pending_backup = std::move(link_name);
  });
  Retry([&] { RenameReplacing(pending_backup, backup); });
  SyncParentFolders(source, target);
}

void AtomicFile::Move(const stdfs::path& source, const stdfs::path& destination, bool overwrite) {
  std::string full = PrepareParent(destination);
  if (overwrite && EntryKind(full) != Kind::Missing) ClearReadOnly(full);
  Retry([&] {
    if (overwrite)
      RenameReplacing(source, full);
    else
      RenameNoReplace(source, full);
  });
  SyncParentFolders(source, full);
}

void AtomicFile::Delete(const stdfs::path& path) {
  if (EntryKind(path) != Kind::File) return;
  ClearReadOnly(path);
  Retry([&] {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Core::ThrowLastErrno("delete", path);
  });
}

void AtomicFile::MoveDirectory(const stdfs::path& source, const stdfs::path& destination, bool overwrite) {
  std::string full = PrepareParent(destination);
  if (overwrite && IsFolder(full)) DeleteDirectory(full);
  Retry([&] { RenameNoReplace(source, full); });
  SyncParentFolders(source, full);
}

void AtomicFile::DeleteDirectory(const stdfs::path& path) {
  if (!IsFolder(path)) return;
  Retry([&] {
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec && ec.value() != ENOENT) Core::ThrowErrno(ec.value(), "delete folder", path);
  });
}

void AtomicFile::ClearReadOnly(const stdfs::path& path) noexcept {
  // lstat, not stat: the entry itself is what gets replaced or deleted, and a
  // link's target (possibly outside the install root) must stay untouched.
  // Links carry no mode of their own on Linux, so there is nothing to clear.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return;
  ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

}  // namespace TolvarExpress::Fs
