/*
 * Prepares a transaction's staged and backup folders and fills staged files through a descriptor
 * that must be closed explicitly to reach the disk. WriteStaged gets its file from
 * OpenStagedWrite, feeds it to StagedFile::Write slice by slice and ends with Close, which does
 * the fsync. A failure or a stop request is thrown and leaves the partly written file under its
 * name.
 */
#include "engine/transaction/staging_area.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Transaction {

namespace {

void CreateFolders(const std::string& path) {
  std::error_code ec;
  // Folders that already exist are no error, so the same transaction id can be prepared again.
  std::filesystem::create_directories(path, ec);
  if (ec) Core::ThrowErrno(ec.value(), "create folder", path);
}

std::string Join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::filesystem::path(name)).string();
}

// Staged files are written in slices so that a stop request is noticed during a long write.
constexpr std::size_t WriteSlice = 1 << 20;

}  // namespace

void StagedFile::Write(std::span<const std::byte> bytes) {
  if (!fd_.Valid()) throw Core::InvalidOperationException("The staged file is closed: " + path_);
  while (!bytes.empty()) {
    // One call may take only part of the bytes: if 4 of 10 are written, the loop goes round with
    // the remaining 6.
    ssize_t written = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("write", path_);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void StagedFile::Close() {
  if (!fd_.Valid()) return;
  // Moved out first, so that a failed fsync still leaves this object closed.
  Core::UniqueFd fd = std::move(fd_);
  if (::fsync(fd.Get()) != 0) Core::ThrowLastErrno("flush", path_);
  fd.Close(path_);
}

StagingArea::StagingArea(const State::InstallPaths& paths, const std::string& txn_id)
    : staged_dir_(paths.TxnStagedDir(txn_id)), backup_dir_(paths.TxnBackupDir(txn_id)) {
  CreateFolders(staged_dir_);
  CreateFolders(backup_dir_);
}

std::string StagingArea::StagePathFor(std::string_view name) const { return Join(staged_dir_, name); }

std::string StagingArea::BackupPathFor(std::string_view name) const { return Join(backup_dir_, name); }

StagedFile StagingArea::OpenStagedWrite(std::string_view name, unsigned mode) {
  std::string path = StagePathFor(name);
  Core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.Valid()) Core::ThrowLastErrno("open", path);
  // The mode given to open has no effect on a file that already exists, so it is set again here.
  if (::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) Core::ThrowLastErrno("set mode", path);
  return StagedFile(std::move(fd), std::move(path));
}

void StagingArea::WriteStaged(std::string_view name, std::span<const std::byte> bytes, std::stop_token token) {
  StagedFile file = OpenStagedWrite(name);
  // The body runs once even for empty bytes. 2.5 MiB goes out as slices of 1, 1 and 0.5 MiB, with
  // a stop check before each.
  do {
    Core::ThrowIfStopRequested(token);
    std::size_t slice = std::min(bytes.size(), WriteSlice);
    file.Write(bytes.first(slice));
    bytes = bytes.subspan(slice);
  } while (!bytes.empty());
  Core::ThrowIfStopRequested(token);
  file.Close();
}

}  // namespace TolvarExpress::Transaction
