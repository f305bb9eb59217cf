#include "engine/fs/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

std::mutex& RenameMutex() {
  static std::mutex mutex;
  return mutex;
}

RenameCall& CurrentRename() {
  static RenameCall rename;
  return rename;
}

// renameat2 with flags (0: a plain, replacing rename), or the stand-in a test
// set; -1 with errno on failure.
int CallRename(const stdfs::path& source, const stdfs::path& destination, unsigned int flags) {
  RenameCall stand_in;
  {
    std::lock_guard lock(RenameMutex());
    stand_in = CurrentRename();
  }
  if (stand_in) return stand_in(source.c_str(), destination.c_str(), flags);
  return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), flags);
}

std::mutex& LinkMutex() {
  static std::mutex mutex;
  return mutex;
}

LinkCall& CurrentLink() {
  static LinkCall link;
  return link;
}

// link(2), or the stand-in a test set; -1 with errno on failure.
int CallLink(const stdfs::path& existing, const stdfs::path& new_name) {
  LinkCall stand_in;
  {
    std::lock_guard lock(LinkMutex());
    stand_in = CurrentLink();
  }
  if (stand_in) return stand_in(existing.c_str(), new_name.c_str());
  return ::link(existing.c_str(), new_name.c_str());
}

void CopyTree(const stdfs::path& source, const stdfs::path& destination);

// The failures of link(2) that mean the file system keeps no hard links (or
// none across this pair of names), as opposed to a failure of this one call.
bool LacksHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == EXDEV; }

void WriteAll(int fd, std::span<const std::byte> bytes, const stdfs::path& path, const std::stop_token& token);
void MoveAcrossFileSystems(const stdfs::path& source, const stdfs::path& destination, unsigned int flags);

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
  if (CallRename(source, destination, RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EINVAL) {
    // The file system lacks no-replace renames: check, then rename.
    struct stat st;
    if (::lstat(destination.c_str(), &st) == 0) Core::ThrowErrno(EEXIST, MoveOperation(source), destination);
    if (CallRename(source, destination, 0) == 0) return;
    error = errno;
  }
  if (error == EXDEV) return MoveAcrossFileSystems(source, destination, RENAME_NOREPLACE);
  Core::ThrowErrno(error, MoveOperation(source), destination);
}

void RenameReplacing(const stdfs::path& source, const stdfs::path& destination) {
  if (CallRename(source, destination, 0) == 0) return;
  if (errno == EXDEV) return MoveAcrossFileSystems(source, destination, 0);
  Core::ThrowLastErrno(MoveOperation(source), destination);
}

void CopyFile(const stdfs::path& source, const stdfs::path& destination, mode_t mode) {
  Core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!in.Valid()) Core::ThrowLastErrno("open", source);
  Core::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (!out.Valid()) Core::ThrowLastErrno("create", destination);
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("read", source);
    }
    if (n == 0) break;
    WriteAll(out.Get(), std::span(buffer).first(static_cast<std::size_t>(n)), destination, {});
  }
  // The exact mode, whatever the umask: an executable stays startable.
  if (::fchmod(out.Get(), mode & 07777) != 0) Core::ThrowLastErrno("set the mode of", destination);
  if (::fsync(out.Get()) != 0) Core::ThrowLastErrno("flush", destination);
  out.Close(destination);
}

// Copies a file, a link or a folder with everything in it; files and folders
// keep their modes and are flushed to disk.
void CopyTree(const stdfs::path& source, const stdfs::path& destination) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) Core::ThrowLastErrno("stat", source);
  if (S_ISREG(st.st_mode)) return CopyFile(source, destination, st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(source, ec);
    if (ec) Core::ThrowErrno(ec.value(), "read link", source);
    if (::symlink(target.c_str(), destination.c_str()) != 0) Core::ThrowLastErrno("create link", destination);
    return;
  }
  if (!S_ISDIR(st.st_mode)) Core::ThrowErrno(EINVAL, "copy (not a file, link or folder)", source);
  if (::mkdir(destination.c_str(), 0700) != 0) Core::ThrowLastErrno("create folder", destination);
  std::error_code ec;
  for (stdfs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
    CopyTree(it->path(), destination / it->path().filename());
  if (ec) Core::ThrowErrno(ec.value(), "list folder", source);
  if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) Core::ThrowLastErrno("set the mode of", destination);
  SyncFolder(destination);
}

// A rename between two file systems: the source is copied into a temporary
// sibling of the destination (so the destination's own folder holds it), the
// sibling is renamed into place, and only then is the source deleted. The
// destination is never half written.
void MoveAcrossFileSystems(const stdfs::path& source, const stdfs::path& destination, unsigned int flags) {
  const stdfs::path temporary = destination.native() + std::string(AtomicFile::TempFileInfix) + NewGuidText();
  try {
    CopyTree(source, temporary);
    SyncFolder(temporary.parent_path());
    if (CallRename(temporary, destination, flags) != 0) Core::ThrowLastErrno(MoveOperation(temporary), destination);
  } catch (...) {
    std::error_code ignored;
    stdfs::remove_all(temporary, ignored);
    throw;
  }
  std::error_code ec;
  stdfs::remove_all(source, ec);
  if (ec) Core::ThrowErrno(ec.value(), "delete", source);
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

bool FolderExists(const stdfs::path& path) noexcept { return IsFolder(path); }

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

ScopedRenameCall::ScopedRenameCall(RenameCall rename) {
  std::lock_guard lock(RenameMutex());
  previous_ = std::exchange(CurrentRename(), std::move(rename));
}

ScopedRenameCall::~ScopedRenameCall() {
  std::lock_guard lock(RenameMutex());
  CurrentRename() = std::move(previous_);
}

ScopedLinkCall::ScopedLinkCall(LinkCall link) {
  std::lock_guard lock(LinkMutex());
  previous_ = std::exchange(CurrentLink(), std::move(link));
}

ScopedLinkCall::~ScopedLinkCall() {
  std::lock_guard lock(LinkMutex());
  CurrentLink() = std::move(previous_);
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
    if (CallLink(target, link_name) != 0) {
      const int error = errno;
      if (!LacksHardLinks(error)) Core::ThrowErrno(error, "link '" + target.string() + "' as", link_name);
      // A file system without hard links (FAT, exFAT, some network and FUSE
      // mounts): the old target is kept as a flushed copy instead. The order
      // of the steps, and so what a failure or a crash leaves, is the same.
      try {
        CopyTree(target, link_name);
      } catch (...) {
        std::error_code ignored;
        stdfs::remove(link_name, ignored);
        throw;
      }
    }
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
