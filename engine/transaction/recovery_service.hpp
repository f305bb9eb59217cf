#pragma once
// Brings an install root back to a consistent state after a run that ended in
// the middle of a transaction. Every transaction folder left under the journal
// folder is either counted as completed (the install state already records its
// release: the commit point was passed), rolled back from its backup folder,
// or discarded when it has no readable journal. The install state alone
// decides; the journal's status plays no part. Runs under the install lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/logger.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/transaction_journal.hpp"

namespace TolvarExpress::Transaction {

// Log templates of recovery.
inline constexpr std::string_view RecoveryUnreadableTemplate =
    "Discarding transaction folder {TxnDir}: its journal cannot be read ({Error})";
inline constexpr std::string_view RecoveryCompletedTemplate =
    "Transaction {TxnId} had passed its commit point; removing its folder";
inline constexpr std::string_view RecoveryRolledBackTemplate =
    "Rolling back interrupted transaction {TxnId}";

struct RecoveryReport {
  std::int32_t Completed = 0;
  std::int32_t RolledBack = 0;
  std::int32_t Discarded = 0;

  bool DidAnything() const { return Completed + RolledBack + Discarded > 0; }
  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

class RecoveryService {
 public:
  RecoveryService(State::InstallPaths paths, State::StateStore store, std::shared_ptr<Core::ILogger> log = nullptr);

  // Handles every transaction folder; afterwards the journal folder holds none.
  // Only an unreadable journal is caught: an error while rolling back, reading
  // the state or deleting a folder propagates, and the folders not yet done
  // stay for the next call, which repeats the rollback from where it stopped.
  RecoveryReport RecoverPending();

  // Undoes the journal's operations, last to first. Every undo step first
  // tests for what it is about to move, so operations never applied are left
  // alone and an interrupted rollback can simply be run again.
  //
  // With install_root given, the folders the commit created go too: once
  // everything is undone, each folder the journal records as created is
  // removed when it is empty, deepest first. No other folder is removed: a
  // journal without that record (of an earlier version) leaves every folder,
  // since an empty one may be the application's or the user's.
  //
  // Targets are reached without following links: from install_root when it
  // is given (no undo step reaches through a link below it; one that would
  // have to fails and is left for the next call), else from each target's
  // own folder. A file restored where the commit had made folders for a path
  // that became a folder replaces them once they are empty; an empty folder
  // the commit removed comes back where nothing stands. With install_root,
  // the temporary siblings of the targets go first (RemoveTemporarySiblings).
  static void Rollback(const TransactionJournal& journal, std::string_view install_root = {});

  // Deletes what a move between file systems, killed during its copy, left
  // beside the journal's targets: their temporary siblings
  // (Fs::IsTemporarySiblingOf), reached from install_root without following
  // links.
  static void RemoveTemporarySiblings(const TransactionJournal& journal, std::string_view install_root);

  static void SafeDeleteDir(const std::string& path);

  // Whether the install state records the journal's release: the commit
  // point was passed, whatever happened after it.
  static bool RecordsRelease(const TransactionJournal& journal, const Manifests::LocalInstallState& state) noexcept;

 private:
  State::InstallPaths paths_;
  State::StateStore store_;
  std::shared_ptr<Core::ILogger> log_;
};

}  // namespace TolvarExpress::Transaction
