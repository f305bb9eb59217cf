#pragma once
// Applies one prepared transaction to the installation and records the new
// install state. The state write is the commit point: once the journal's
// NewState is stored the transaction counts as installed; before that, an
// interruption leaves the journal from which recovery restores the previous
// installation. Nothing installed is deleted here: whatever an operation
// replaces or removes is moved into the transaction's backup folder, which is
// deleted (with the whole transaction folder) only after the state is stored.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/fs/folder_beneath.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/transaction_journal.hpp"

namespace TolvarExpress::Transaction {

// Labels passed to the crash hook. The operation label is followed directly
// by the operation's target path.
inline constexpr std::string_view CrashPointJournalWritten = "journal-written";
inline constexpr std::string_view CrashPointOpApplied = "op-applied:";
inline constexpr std::string_view CrashPointOpsApplied = "ops-applied";
inline constexpr std::string_view CrashPointStateWritten = "state-written";

// An operation that lacks a path it needs: prefix + target path + suffix.
inline constexpr std::string_view OpPathMessagePrefix = "The transaction operation on '";
inline constexpr std::string_view MissingStagedSuffix = "' has no staged path.";
inline constexpr std::string_view MissingBackupSuffix = "' has no backup path.";

class TransactionRunner {
 public:
  TransactionRunner(State::InstallPaths paths, State::StateStore store);

  // Called at the four crash points with their labels; whatever it raises
  // ends the commit there. Unset in production; tests use it to stop a commit
  // where a crash could.
  std::function<void(const std::string&)> CrashHook;

  // Writes the journal as Applying (durably, before anything installed is
  // touched), applies the operations in order, stores journal.NewState, writes
  // the journal as Committed and deletes the transaction folder. The first
  // failure ends the commit and propagates. One that comes before the commit
  // point (an operation, or the state write when the state does not record
  // the release) is first undone here, as the next recovery would undo it,
  // and the transaction folder deleted: a failed commit leaves the previous
  // installation, not a mixture. (When the undo fails too, the journal stays
  // for recovery.) What the crash hook raises stands for a crash and is not
  // undone. The stop token reaches only the state write.
  //
  // Every target must lie inside the install root and is reached from it
  // without following links; an operation that meets a link where a folder
  // should be fails rather than act through it.
  void Commit(TransactionJournal& journal, std::stop_token token = {});

  // The commit's steps. A DeleteFile whose target is a folder removes it
  // when it is empty (what the transaction's deletions left of it), keeping
  // an empty folder of its mode as the backup; a folder that holds anything
  // stays as it is.
  void ApplyOp(const TxnOp& op);
  void CleanupTxn(const std::string& txn_id);
  static void EnsureParent(const std::string& path);
  static std::string RequireStaged(const TxnOp& op);
  static std::string RequireBackup(const TxnOp& op);

 private:
  void CrashPoint(const std::string& label) const;
  // Runs a step of the commit; when it fails before the commit point (for the
  // state write: unless the state records the release), undoes the journal
  // and deletes the transaction folder, then raises the failure.
  void UndoIfFails(const TransactionJournal& journal, bool state_write, const std::function<void()>& step);
  static void RemoveEmptyFolder(const Fs::EntryAt& folder, const std::string& backup);

  State::InstallPaths paths_;
  State::StateStore store_;
  // Reaches the targets; the folders it makes are flushed before the state write.
  Fs::FolderWalker walker_;
};

}  // namespace TolvarExpress::Transaction
