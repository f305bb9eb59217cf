#pragma once
// The two folders of a transaction that hold items outside the installation:
// new files and folders prepared before anything installed is touched, and
// the installed items a commit replaces or removes.

#include <cstddef>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/unique_fd.hpp"
#include "engine/state/install_paths.hpp"

namespace TolvarExpress::Transaction {

// A file being written into the staged folder; the writer writes, then Close
// flushes it to the disk. Destroying it without Close closes it without
// flushing (the staged file is then not to be trusted, and nothing uses it).
class StagedFile {
 public:
  void Write(std::span<const std::byte> bytes);
  void Close();
  const std::string& Path() const { return path_; }

 private:
  friend class StagingArea;
  StagedFile(Core::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Core::UniqueFd fd_;
  std::string path_;
};

class StagingArea {
 public:
  // Computes both folders of the transaction and creates them.
  StagingArea(const State::InstallPaths& paths, const std::string& txn_id);

  const std::string& StagedDir() const { return staged_dir_; }
  const std::string& BackupDir() const { return backup_dir_; }

  // join(folder, name); the name is used as it comes (callers pass flat names of their own).
  std::string StagePathFor(std::string_view name) const;
  std::string BackupPathFor(std::string_view name) const;

  // Writes the staged file whole (creating or truncating it) and flushes it to
  // the disk. A stop request ends the write with the cancellation error.
  void WriteStaged(std::string_view name, std::span<const std::byte> bytes, std::stop_token token = {});
  // The staged file opened for writing (created or truncated), with exactly
  // the given permission bits (the umask does not narrow them).
  StagedFile OpenStagedWrite(std::string_view name, unsigned mode = 0644);

 private:
  std::string staged_dir_;
  std::string backup_dir_;
};

}  // namespace TolvarExpress::Transaction
