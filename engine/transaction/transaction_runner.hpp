#pragma once
// Applies one prepared transaction to the installation and records the new
// install state. The state write is the commit point: once the journal's
// NewState is stored the transaction counts as installed; before that, an
// interruption leaves the journal from which recovery restores the previous
// installation. Nothing installed is deleted here: whatever an operation
// replaces or removes is moved into the transaction's backup folder, which is
// deleted (with the whole transaction folder) only after the state is stored.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/core/logger.hpp"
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

// The steps after the commit point, as the finish hook names them.
inline constexpr std::string_view FinishStepJournalCommitted = "journal-committed";
inline constexpr std::string_view FinishStepFolderDeleted = "folder-deleted";
// Warning when a step after the commit point fails; values: the step, the
// transaction id.
inline constexpr std::string_view FinishStepFailedWarning =
    "The committed transaction {TxnId} could not finish its step {Step}; the next recovery completes it";

// An operation that lacks a path it needs: prefix + target path + suffix.
inline constexpr std::string_view OpPathMessagePrefix = "The transaction operation on '";
inline constexpr std::string_view MissingStagedSuffix = "' has no staged path.";
inline constexpr std::string_view MissingBackupSuffix = "' has no backup path.";

class TransactionRunner {
 public:
  // log: told when a step after the commit point fails; none for no logging.
  TransactionRunner(State::InstallPaths paths, State::StateStore store, std::shared_ptr<Core::ILogger> log = nullptr);

  // Called at the four crash points with their labels; whatever it raises
  // ends the commit there. Unset in production; tests use it to stop a commit
  // where a crash could.
  std::function<void(const std::string&)> CrashHook;
  // Called before each step after the commit point with the step's label
  // (FinishStepJournalCommitted, FinishStepFolderDeleted); whatever it raises
  // counts as that step failing. Unset in production; tests use it to fail
  // the steps as a full disk would.
  std::function<void(const std::string&)> FinishHook;

  // Writes the journal as Applying (durably, before anything installed is
  // touched, with the folders the operations will create recorded in
  // journal.CreatedFolders for an undo to remove), applies the operations in
  // order, stores journal.NewState, writes the journal as Committed and
  // deletes the transaction folder. Up to the state write the first failure
  // ends the commit and propagates. One that comes before the commit point
  // (an operation, or the state write when the state does not record the
  // release) is first undone here, as the next recovery would undo it, and
  // the transaction folder deleted: a failed
  // commit leaves the previous installation, not a mixture. (When the undo
  // fails too, the journal stays for recovery.) What the crash hook raises
  // stands for a crash and is not undone. Once the state is stored the
  // transaction is installed: the two steps after it are best effort, a
  // failure is logged and left for the next recovery (which finds the state
  // recording the journal's release and counts it completed), and the commit
  // returns normally. The stop token reaches only the state write.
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
  // The folders inside the install root that applying ops will create, as
  // the tree stands before the first of them, each after its parent.
  std::vector<std::string> FoldersToCreate(const std::vector<TxnOp>& ops) const;
  // Removes the empty folder at parent's target, its backup an empty folder
  // of the same mode.
  static void RemoveEmptyFolder(const Fs::FolderBeneath& parent, const std::string& backup);
  // Runs one step after the commit point; a failure is logged, not raised.
  void FinishStep(std::string_view label, const std::string& txn_id, const std::function<void()>& step) const;

  State::InstallPaths paths_;
  State::StateStore store_;
  std::shared_ptr<Core::ILogger> log_;
  // Reaches the targets; the folders it makes are flushed before the state write.
  Fs::FolderWalker walker_;
};

}  // namespace TolvarExpress::Transaction
