#pragma once
// A small installation at release 1 and a transaction that takes it to
// release 2 with one operation of each kind, shared by the transaction tests
// and their crash helper process.
//
// Release 1                          Release 2
//   app/bin/tool       0755 "v1"       app/bin/tool      0750 "v2"   (ReplaceFile)
//                                      app/data/new.txt  0640        (AddFile)
//   app/data/old.txt   0644            -                             (DeleteFile)
//   app/data/keep.txt  0600            app/data/keep.txt (untouched)
//   App.bundle/...     v1 bundle       App.bundle/...    v2 bundle   (ReplaceDirectory)
//   link -> app/data/keep.txt          link (untouched)

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/manifests/local_install_state.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/staging_area.hpp"
#include "engine/transaction/transaction_journal.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarTest::Txn {

namespace fs = std::filesystem;
namespace T = TolvarExpress::Transaction;
using TolvarExpress::Manifests::LocalInstallState;
using TolvarExpress::State::InstallPaths;
using TolvarExpress::State::StateStore;

inline constexpr const char* BootstrapperName = "Bootstrapper";
inline constexpr const char* TxnId = "20261217T110000-crashmatrix";

inline void PutFile(const fs::path& path, const std::string& text, unsigned mode) {
  WriteFileText(path, text);
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

inline void PutBundle(const fs::path& bundle, int release) {
  fs::create_directories(bundle / "Contents");
  PutFile(bundle / "Contents/Info.plist", "<plist release=\"" + std::to_string(release) + "\"/>\n", 0644);
  if (release == 1) {
    PutFile(bundle / "Contents/MacOS/app", "binary of release 1", 0755);
  } else {
    PutFile(bundle / "Contents/Resources/icon.png", std::string("\x89PNG\0\x01\x02", 7), 0644);
    PutFile(bundle / "Contents/MacOS/app", "binary of release 2, longer", 0755);
  }
  fs::create_directory_symlink("Contents", bundle / "Current");
}

inline LocalInstallState StateOf(int release) {
  LocalInstallState state;
  state.ReleaseSeq = release;
  state.ReleaseId = "r" + std::to_string(release);
  state.BootstrapperVersion = "1.0." + std::to_string(release);
  return state;
}

inline InstallPaths PathsFor(const fs::path& root) {
  return InstallPaths(root.string(), BootstrapperName, std::nullopt, std::nullopt);
}

// The relative name of the control folder, which tree comparisons leave out.
inline std::string ControlFolderOf(const fs::path& root) {
  return fs::path(PathsFor(root).ControlDir()).lexically_relative(fs::absolute(root)).generic_string();
}

// The files of a release (no install state).
inline void BuildReleaseTree(const fs::path& root, int release) {
  fs::create_directories(root / "app/data");
  if (release == 1) {
    PutFile(root / "app/bin/tool", "#!/bin/sh\necho v1\n", 0755);
    PutFile(root / "app/data/old.txt", "old data\n", 0644);
  } else {
    PutFile(root / "app/bin/tool", "#!/bin/sh\necho version two\n", 0750);
    PutFile(root / "app/data/new.txt", "new data\n", 0640);
  }
  PutFile(root / "app/data/keep.txt", "kept by both releases\n", 0600);
  PutBundle(root / "App.bundle", release);
  fs::create_symlink("app/data/keep.txt", root / "link");
}

// An installation at release 1: its files and its stored state.
inline void InstallRelease1(const fs::path& root) {
  BuildReleaseTree(root, 1);
  StateStore(PathsFor(root)).Write(StateOf(1));
}

// Stages release 2 in a new transaction and returns its journal (not yet written).
inline T::TransactionJournal StageRelease2(const fs::path& root) {
  InstallPaths paths = PathsFor(root);
  T::StagingArea staging(paths, TxnId);
  auto put = [&](const std::string& name, const std::string& text, unsigned mode) {
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    staging.WriteStaged(name, bytes);
    fs::permissions(staging.StagePathFor(name), static_cast<fs::perms>(mode), fs::perm_options::replace);
  };
  put("0-tool", "#!/bin/sh\necho version two\n", 0750);
  put("1-new.txt", "new data\n", 0640);
  PutBundle(staging.StagePathFor("3-App.bundle"), 2);

  auto installed = [&](const char* relative) { return (fs::path(paths.Root()) / relative).string(); };
  T::TransactionJournal journal;
  journal.Id = TxnId;
  journal.TargetReleaseSeq = 2;
  journal.TargetReleaseId = "r2";
  journal.NewState = StateOf(2);
  journal.Operations = {
      {T::TxnOpKind::ReplaceFile, installed("app/bin/tool"), staging.StagePathFor("0-tool"),
       staging.BackupPathFor("0-tool"), "old-hash-0", "new-hash-0"},
      {T::TxnOpKind::AddFile, installed("app/data/new.txt"), staging.StagePathFor("1-new.txt"), std::nullopt,
       std::nullopt, "new-hash-1"},
      {T::TxnOpKind::DeleteFile, installed("app/data/old.txt"), std::nullopt, staging.BackupPathFor("2-old.txt"),
       "old-hash-2", std::nullopt},
      {T::TxnOpKind::ReplaceDirectory, installed("App.bundle"), staging.StagePathFor("3-App.bundle"),
       staging.BackupPathFor("3-App.bundle"), std::nullopt, "new-hash-3"},
  };
  return journal;
}

}  // namespace TolvarTest::Txn
