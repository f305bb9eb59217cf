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

std::string MoveOperation(const EntryAt& source) { return "move '" + source.Shown + "' to"; }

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
int CallRename(const EntryAt& source, const EntryAt& destination, unsigned int flags) {
  RenameCall stand_in;
  {
    std::lock_guard lock(RenameMutex());
    stand_in = CurrentRename();
  }
  if (stand_in)
    return stand_in(source.Folder, source.Name.c_str(), destination.Folder, destination.Name.c_str(), flags);
  return ::renameat2(source.Folder, source.Name.c_str(), destination.Folder, destination.Name.c_str(), flags);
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

void CopyTree(const EntryAt& source, const EntryAt& destination);

// The failures of link(2) that mean the file system keeps no hard links (or
// none across this pair of names), as opposed to a failure of this one call.
bool LacksHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == EXDEV; }

void WriteAll(int fd, std::span<const std::byte> bytes, const std::string& path, const std::stop_token& token);
void MoveAcrossFileSystems(const EntryAt& source, const EntryAt& destination, unsigned int flags);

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

// Flushes a folder's entries (renames, creations) to disk.
void SyncFolder(const stdfs::path& folder) {
  const stdfs::path& target = folder.empty() ? stdfs::path(".") : folder;
  Core::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) Core::ThrowLastErrno("open folder", target);
  FlushFolderFd(fd.Get(), target.string());
}

// Whether the entry is named by one part inside an open folder (rather than
// by a path).
bool InOpenFolder(const EntryAt& entry) {
  return entry.Folder != AT_FDCWD && entry.Name.find('/') == std::string::npos;
}

// Flushes the folder that holds the entry.
void SyncFolderOf(const EntryAt& entry) {
  if (!InOpenFolder(entry)) return SyncFolder(stdfs::path(entry.Name).parent_path());
  FlushFolderFd(entry.Folder, stdfs::path(entry.Shown).parent_path().string());
}

void SyncFoldersOf(const EntryAt& a, const EntryAt& b) {
  SyncFolderOf(b);
  if (stdfs::path(a.Shown).parent_path() != stdfs::path(b.Shown).parent_path()) SyncFolderOf(a);
}

// A rename that fails with EEXIST when anything exists at the destination
// (plain rename replaces files and empty folders).
void RenameNoReplace(const EntryAt& source, const EntryAt& destination) {
  if (CallRename(source, destination, RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EINVAL) {
    // The file system lacks no-replace renames: check, then rename.
    if (TypeOf(destination) != EntryType::Missing) Core::ThrowErrno(EEXIST, MoveOperation(source), destination.Shown);
    if (CallRename(source, destination, 0) == 0) return;
    error = errno;
  }
  if (error == EXDEV) return MoveAcrossFileSystems(source, destination, RENAME_NOREPLACE);
  Core::ThrowErrno(error, MoveOperation(source), destination.Shown);
}

void RenameReplacing(const EntryAt& source, const EntryAt& destination) {
  if (CallRename(source, destination, 0) == 0) return;
  if (errno == EXDEV) return MoveAcrossFileSystems(source, destination, 0);
  Core::ThrowLastErrno(MoveOperation(source), destination.Shown);
}

void CopyFile(const EntryAt& source, const EntryAt& destination, mode_t mode) {
  Core::UniqueFd in(::openat(source.Folder, source.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!in.Valid()) Core::ThrowLastErrno("open", source.Shown);
  Core::UniqueFd out(::openat(destination.Folder, destination.Name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!out.Valid()) Core::ThrowLastErrno("create", destination.Shown);
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("read", source.Shown);
    }
    if (n == 0) break;
    WriteAll(out.Get(), std::span(buffer).first(static_cast<std::size_t>(n)), destination.Shown, {});
  }
  // The exact mode, whatever the umask: an executable stays startable.
  if (::fchmod(out.Get(), mode & 07777) != 0) Core::ThrowLastErrno("set the mode of", destination.Shown);
  if (::fsync(out.Get()) != 0) Core::ThrowLastErrno("flush", destination.Shown);
  out.Close(destination.Shown);
}

// Copies a file, a link or a folder with everything in it; files and folders
// keep their modes and are flushed to disk. Links are copied as links, never
// followed.
void CopyTree(const EntryAt& source, const EntryAt& destination) {
  struct stat st;
  if (::fstatat(source.Folder, source.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    Core::ThrowLastErrno("stat", source.Shown);
  if (S_ISREG(st.st_mode)) return CopyFile(source, destination, st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(source.Folder, source.Name.c_str(), target.data(), target.size());
      if (n < 0) Core::ThrowLastErrno("read link", source.Shown);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), destination.Folder, destination.Name.c_str()) != 0)
      Core::ThrowLastErrno("create link", destination.Shown);
    return;
  }
  if (!S_ISDIR(st.st_mode)) Core::ThrowErrno(EINVAL, "copy (not a file, link or folder)", source.Shown);
  Core::UniqueFd from(::openat(source.Folder, source.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.Valid()) Core::ThrowLastErrno("open folder", source.Shown);
  if (::mkdirat(destination.Folder, destination.Name.c_str(), 0700) != 0)
    Core::ThrowLastErrno("create folder", destination.Shown);
  Core::UniqueFd to(
      ::openat(destination.Folder, destination.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to.Valid()) Core::ThrowLastErrno("open folder", destination.Shown);
  for (const std::string& name : ListNames(from.Get(), source.Shown))
    CopyTree(EntryAt{from.Get(), name, source.Shown + "/" + name},
             EntryAt{to.Get(), name, destination.Shown + "/" + name});
  if (::fchmod(to.Get(), st.st_mode & 07777) != 0) Core::ThrowLastErrno("set the mode of", destination.Shown);
  FlushFolderFd(to.Get(), destination.Shown);
}

// A rename between two file systems: the source is copied into a temporary
// sibling of the destination (so the destination's own folder holds it), the
// sibling is renamed into place, and only then is the source deleted. The
// destination is never half written. A kill during the copy leaves the
// sibling, named by TemporarySiblingName, for whoever knows the destination.
void MoveAcrossFileSystems(const EntryAt& source, const EntryAt& destination, unsigned int flags) {
  const std::string suffix = std::string(AtomicFile::TempFileInfix) + NewGuidText();
  const EntryAt temporary{destination.Folder, destination.Name + suffix, destination.Shown + suffix};
  try {
    CopyTree(source, temporary);
    SyncFolderOf(temporary);
    if (CallRename(temporary, destination, flags) != 0)
      Core::ThrowLastErrno(MoveOperation(temporary), destination.Shown);
  } catch (...) {
    try {
      RemoveTree(temporary);
    } catch (...) {  // the first failure is the one to report
    }
    throw;
  }
  RemoveTree(source);
}

void WriteAll(int fd, std::span<const std::byte> bytes, const std::string& path, const std::stop_token& token) {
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

bool FolderExists(const stdfs::path& path) noexcept { return IsFolderOrLinkToFolder(EntryAt::Path(path.native())); }

bool IsTemporarySiblingOf(std::string_view name, std::string_view of) {
  const std::string_view infix = AtomicFile::TempFileInfix;
  if (name.size() != of.size() + infix.size() + GuidTextLength) return false;
  if (name.substr(0, of.size()) != of || name.substr(of.size(), infix.size()) != infix) return false;
  return name.substr(of.size() + infix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string NewGuidText() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw Core::InvalidOperationException("No random bytes available.");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(GuidTextLength, '\0');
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
  PendingWrite pending = WriteTemporary(path, bytes, std::move(token));
  FinishWrite(pending, keep_backup);
}

AtomicFile::PendingWrite AtomicFile::WriteTemporary(const stdfs::path& path, std::span<const std::byte> bytes,
                                                    std::stop_token token) {
  PendingWrite pending;
  pending.Target = PrepareParent(path);
  pending.Temporary = pending.Target + std::string(TempFileInfix) + NewGuidText();
  pending.File = Core::UniqueFd(
      ::open(pending.Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!pending.File.Valid()) Core::ThrowLastErrno("create", pending.Temporary);
  try {
    WriteAll(pending.File.Get(), bytes, pending.Temporary, token);
    Core::ThrowIfStopRequested(token);
  } catch (...) {
    ::unlink(pending.Temporary.c_str());
    throw;
  }
  return pending;
}

void AtomicFile::FinishWrite(PendingWrite& pending, bool keep_backup) {
  try {
    if (::fsync(pending.File.Get()) != 0) Core::ThrowLastErrno("flush", pending.Temporary);
    pending.File.Close(pending.Temporary);
    Swap(pending.Temporary, pending.Target, keep_backup);
  } catch (...) {
    ::unlink(pending.Temporary.c_str());
    throw;
  }
}

void AtomicFile::WriteAllText(const stdfs::path& path, std::string_view text, bool keep_backup,
                              std::stop_token token) {
  WriteAllBytes(path, std::as_bytes(std::span(text.data(), text.size())), keep_backup, std::move(token));
}

void AtomicFile::Swap(const stdfs::path& source_path, const stdfs::path& target_path, bool keep_backup) {
  const EntryAt source = EntryAt::Path(source_path.native());
  const EntryAt target = EntryAt::Path(target_path.native());
  if (!IsFileLike(TypeOf(target))) {
    Retry([&] { RenameNoReplace(source, target); });
    SyncFoldersOf(source, target);
    return;
  }
  ClearReadOnly(target);
  if (!keep_backup) {
    Retry([&] { RenameReplacing(source, target); });
    SyncFoldersOf(source, target);
    return;
  }

  // The old target gets a second name first, so the target name is never
  // missing; the old backup is only replaced once the new target is in place,
  // so a failed replacement leaves target and backup as they were.
  const EntryAt backup = EntryAt::Path(target.Name + std::string(BackupSuffix));
  ClearReadOnly(backup);
  std::string pending_backup;
  Retry([&] {
    std::string link_name = backup.Name + std::string(TempFileInfix) + NewGuidText();
    if (CallLink(target.Name, link_name) != 0) {
      const int error = errno;
      if (!LacksHardLinks(error)) Core::ThrowErrno(error, "link '" + target.Shown + "' as", link_name);
      // A file system without hard links (FAT, exFAT, some network and FUSE
      // mounts): the old target is kept as a flushed copy instead. The order
      // of the steps, and so what a failure or a crash leaves, is the same.
      try {
        CopyTree(target, EntryAt::Path(link_name));
      } catch (...) {
        std::error_code ignored;
        stdfs::remove(link_name, ignored);
        throw;
      }
    }
    if (::rename(source.Name.c_str(), target.Name.c_str()) != 0) {
      int error = errno;
      ::unlink(link_name.c_str());
      Core::ThrowErrno(error, MoveOperation(source), target.Shown);
    }
    pending_backup = std::move(link_name);
  });
  Retry([&] { RenameReplacing(EntryAt::Path(pending_backup), backup); });
  SyncFoldersOf(source, target);
}

void AtomicFile::Move(const stdfs::path& source, const stdfs::path& destination, bool overwrite) {
  Move(EntryAt::Path(source.native()), EntryAt::Path(PrepareParent(destination)), overwrite);
}

void AtomicFile::Move(const EntryAt& source, const EntryAt& destination, bool overwrite) {
  if (overwrite && TypeOf(destination) != EntryType::Missing) ClearReadOnly(destination);
  Retry([&] {
    if (overwrite)
      RenameReplacing(source, destination);
    else
      RenameNoReplace(source, destination);
  });
  SyncFoldersOf(source, destination);
}

void AtomicFile::Delete(const stdfs::path& path) { Delete(EntryAt::Path(path.native())); }

void AtomicFile::Delete(const EntryAt& entry) {
  if (!IsFileLike(TypeOf(entry))) return;
  ClearReadOnly(entry);
  Retry([&] {
    if (::unlinkat(entry.Folder, entry.Name.c_str(), 0) != 0 && errno != ENOENT)
      Core::ThrowLastErrno("delete", entry.Shown);
  });
}

void AtomicFile::MoveDirectory(const stdfs::path& source, const stdfs::path& destination, bool overwrite) {
  MoveDirectory(EntryAt::Path(source.native()), EntryAt::Path(PrepareParent(destination)), overwrite);
}

void AtomicFile::MoveDirectory(const EntryAt& source, const EntryAt& destination, bool overwrite) {
  if (overwrite && IsFolderOrLinkToFolder(destination)) DeleteDirectory(destination);
  Retry([&] { RenameNoReplace(source, destination); });
  SyncFoldersOf(source, destination);
}

void AtomicFile::DeleteDirectory(const stdfs::path& path) { DeleteDirectory(EntryAt::Path(path.native())); }

void AtomicFile::DeleteDirectory(const EntryAt& entry) {
  if (!IsFolderOrLinkToFolder(entry)) return;
  Retry([&] { RemoveTree(entry); });
}

void AtomicFile::ClearReadOnly(const stdfs::path& path) noexcept { ClearReadOnly(EntryAt::Path(path.native())); }

void AtomicFile::ClearReadOnly(const EntryAt& entry) noexcept {
  // Not followed: the entry itself is what gets replaced or deleted, and a
  // link's target (possibly outside the install root) must stay untouched.
  // Links carry no mode of their own on Linux, so there is nothing to clear.
  struct stat st;
  if (::fstatat(entry.Folder, entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return;
  const mode_t mode = (st.st_mode & 07777) | S_IWUSR;
  if (::fchmodat(entry.Folder, entry.Name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return;
  // Without a way to change a mode unfollowed (no /proc): the entry was just
  // seen not to be a link.
  if (errno == EOPNOTSUPP || errno == ENOSYS) ::fchmodat(entry.Folder, entry.Name.c_str(), mode, 0);
}

}  // namespace TolvarExpress::Fs
