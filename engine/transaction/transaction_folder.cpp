/*
 * Deletes a transaction folder in an order that survives an interruption, flushes folders or whole
 * file systems, and tells what kind of entry a path names. The deletion unlinks the journal, makes
 * that durable through FlushFolder and only then removes the rest. The entry tests start from
 * lstat, so a link is judged as itself, and a path that cannot be inspected answers false just as
 * a missing one does.
 */
#include "engine/transaction/transaction_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/fs/folder_beneath.hpp"
#include "engine/state/install_paths.hpp"

namespace TolvarExpress::Transaction {

void DeleteTransactionFolder(const std::string& path) {
  // Left only by return or throw. With 6 attempts there are at most five pauses of 100 ms, and the
  // sixth failure is rethrown.
  for (int attempt = 1;; ++attempt) {
    try {
      std::error_code ec;
      auto status = std::filesystem::symlink_status(path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) Core::ThrowErrno(ec.value(), "inspect", path);
      // A file or a link at the path also ends here, left in place.
      if (!std::filesystem::is_directory(status)) return;
      // The journal goes first and for good: a deletion cut short must leave
      // a folder without a journal (discarded next time), never a journal
      // beside half of the staged and backup items it describes, which a
      // repeated rollback would misread.
      const std::string journal = (std::filesystem::path(path) / State::InstallPaths::JournalFileName).string();
      // ENOENT is accepted because an earlier attempt may have removed the journal before failing
      // further on.
      if (::unlink(journal.c_str()) == 0)
        FlushFolder(path);
      else if (errno != ENOENT)
        Core::ThrowLastErrno("delete", journal);
      std::filesystem::remove_all(path, ec);
      if (ec) Core::ThrowErrno(ec.value(), "delete folder", path);
      return;
    } catch (const Core::IOException&) {
      if (attempt >= TxnFolderDeleteAttempts) throw;
    }
    std::this_thread::sleep_for(TxnFolderDeletePause);
  }
}

void FlushFolder(const std::string& path) {
  Core::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) Core::ThrowLastErrno("open folder", path);
  Fs::FlushFolderFd(folder.Get(), path);
}

void FlushFileSystem(const std::string& path) {
  Core::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) Core::ThrowLastErrno("open folder", path);
  // The descriptor only selects the file system, so data written there by other programs is
  // flushed too.
  if (::syncfs(folder.Get()) != 0) Core::ThrowLastErrno("flush file system of", path);
}

bool IsFileEntry(const std::string& path) {
  struct stat info {};
  // Whatever is not a folder counts, devices and sockets included.
  return ::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool IsFolderEntry(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsLinkEntry(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool IsLinkToFolder(const std::string& path) {
  struct stat info {};
  // stat follows the link, so IsLinkEntry must rule out a real folder first. A dangling link fails
  // stat and gives false.
  return IsLinkEntry(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace TolvarExpress::Transaction
