#pragma once
// The one description of an install root on disk. Every folder and file the
// engine and the installer use is derived here from the root and fixed names,
// by pure path arithmetic; only EnsureControlDirs touches the disk.
//
//   Root/
//     BootstrapperFileName                 the installed bootstrapper
//     ControlFolderName/                   the control folder
//       StateFileName, StateFileName + BackupSuffix
//       JournalFolderName/<txn id>/        JournalFileName, StagedFolderName/, BackupFolderName/
//       CacheFolderName/                   download cache
//       LockFileName                       the install lock
//       BootstrapperFileName + NewSlotSuffix / + OldSlotSuffix   self-update slots

#include <optional>
#include <string>
#include <string_view>

#include "engine/fs/atomic_file.hpp"

namespace TolvarExpress::State {

class InstallPaths {
 public:
  static constexpr std::string_view ControlFolderName = ".tolvar";
  static constexpr std::string_view StateFileName = "state.json";
  // The same suffix an atomic replacement gives the file it keeps, so the state
  // backup is exactly what a state write leaves behind.
  static constexpr std::string_view BackupSuffix = Fs::AtomicFile::BackupSuffix;
  static constexpr std::string_view JournalFolderName = "journal";
  static constexpr std::string_view CacheFolderName = "cache";
  static constexpr std::string_view LockFileName = "install.lock";
  static constexpr std::string_view NewSlotSuffix = ".new";
  static constexpr std::string_view OldSlotSuffix = ".old";
  static constexpr std::string_view JournalFileName = "journal.json";
  static constexpr std::string_view StagedFolderName = "staged";
  static constexpr std::string_view BackupFolderName = "backup";

  // root (relative roots are made absolute against the current folder) and the
  // two overrides are stored in full-path form; the bootstrapper file name is
  // kept as passed. An empty root or override raises Core::ArgumentException.
  InstallPaths(std::string_view root, std::string bootstrapper_file_name,
               std::optional<std::string_view> control_dir = std::nullopt,
               std::optional<std::string_view> bootstrapper_exe = std::nullopt);

  const std::string& Root() const noexcept { return root_; }
  const std::string& BootstrapperFileName() const noexcept { return bootstrapper_file_name_; }

  std::string ControlDir() const;
  std::string StateFile() const;
  std::string StateBackupFile() const;
  std::string JournalDir() const;
  std::string CacheDir() const;
  std::string LockFile() const;
  std::string BootstrapperExe() const;
  // Where a downloaded successor bootstrapper is placed.
  std::string BootstrapperNew() const;
  // Where the replaced bootstrapper is placed.
  std::string BootstrapperOld() const;

  std::string TxnDir(std::string_view id) const;
  std::string TxnJournalFile(std::string_view id) const;
  std::string TxnStagedDir(std::string_view id) const;
  std::string TxnBackupDir(std::string_view id) const;

  // Creates ControlDir, JournalDir and CacheDir (in that order, with missing parents).
  void EnsureControlDirs() const;

  // Absolute path of a package file: target root and path are each validated
  // as safe relative paths, joined with a forward slash and resolved under
  // Root. Abstractions::UnsafePathException for anything unsafe, and for a
  // reserved path (IsReserved).
  std::string ResolveInstalledFile(std::string_view target_root, std::string_view path) const;
  std::string ResolveUnderRoot(std::string_view relative) const;
  // Absolute path of a package's target root, or of a release's launch path
  // (the application's bundle on the monolith path): like
  // ResolveInstalledFile, a reserved path is unsafe.
  std::string ResolveContentPath(std::string_view relative) const;

  // Whether the absolute path is the control folder, the installed
  // bootstrapper or one of its slots (the two in the control folder and the
  // two siblings of its own name), or lies inside one of them: content never
  // goes there. Compared ignoring ASCII letter case, as a case-insensitive
  // file system would.
  bool IsReserved(std::string_view full_path) const;

 private:
  std::string root_;
  std::string bootstrapper_file_name_;
  std::optional<std::string> control_dir_;
  std::optional<std::string> bootstrapper_exe_;
};

}  // namespace TolvarExpress::State
