#include "engine/transaction/transaction_runner.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/transaction/journals.hpp"
#include "engine/transaction/transaction_folder.hpp"

namespace TolvarExpress::Transaction {

using Fs::AtomicFile;

TransactionRunner::TransactionRunner(State::InstallPaths paths, State::StateStore store,
                                     std::shared_ptr<Core::ILogger> log)
    : paths_(std::move(paths)), store_(std::move(store)), log_(log ? std::move(log) : Core::NullLogger::Instance()) {}

void TransactionRunner::CrashPoint(const std::string& label) const {
  if (CrashHook) CrashHook(label);
}

void TransactionRunner::FinishStep(std::string_view label, const std::string& txn_id,
                                   const std::function<void()>& step) const {
  try {
    if (FinishHook) FinishHook(std::string(label));
    step();
  } catch (...) {
    // The update is installed; reporting it as failed would tell the caller
    // the opposite of what the install state says.
    log_->Warning(FinishStepFailedWarning, {{"Step", std::string(label)}, {"TxnId", txn_id}},
                  std::current_exception());
  }
}

void TransactionRunner::Commit(TransactionJournal& journal, std::stop_token token) {
  const std::string journal_path = paths_.TxnJournalFile(journal.Id);

  journal.Status = TxnStatus::Applying;
  Journals::Write(journal_path, journal);
  // The journal and its folder are on the disk; the transaction folder's own
  // entry must be too before anything installed moves, or a power loss could
  // keep the moves and lose the only record of where the old items went.
  FlushFolder(paths_.JournalDir());
  CrashPoint(std::string(CrashPointJournalWritten));

  for (const auto& op : journal.Operations) {
    ApplyOp(op);
    CrashPoint(std::string(CrashPointOpApplied) + op.TargetPath);
  }
  CrashPoint(std::string(CrashPointOpsApplied));

  store_.Write(journal.NewState, token);  // the commit point
  CrashPoint(std::string(CrashPointStateWritten));

  // Installed. A journal left as Applying, or a folder left behind, is what
  // recovery already handles after a crash right here.
  journal.Status = TxnStatus::Committed;
  FinishStep(FinishStepJournalCommitted, journal.Id, [&] { Journals::Write(journal_path, journal); });
  FinishStep(FinishStepFolderDeleted, journal.Id, [&] { CleanupTxn(journal.Id); });
}

void TransactionRunner::ApplyOp(const TxnOp& op) {
  const std::string& target = op.TargetPath;
  switch (op.Kind) {
    case TxnOpKind::ReplaceFile:
      EnsureParent(target);
      if (IsFileEntry(target)) AtomicFile::Move(target, RequireBackup(op), true);
      AtomicFile::Move(RequireStaged(op), target, true);
      break;
    case TxnOpKind::AddFile:
      EnsureParent(target);
      AtomicFile::Move(RequireStaged(op), target, true);
      break;
    case TxnOpKind::DeleteFile:
      if (IsFileEntry(target)) AtomicFile::Move(target, RequireBackup(op), true);
      break;
    case TxnOpKind::ReplaceDirectory:
      EnsureParent(target);
      // A link to a folder is backed up as the link: the move of the staged
      // folder below would otherwise remove it for good.
      if (IsFolderEntry(target) || IsLinkToFolder(target))
        AtomicFile::MoveDirectory(target, RequireBackup(op), true);
      {
        const std::string staged = RequireStaged(op);
        // Whoever filled the staged folder (an archive tool) need not have
        // flushed its files; once it is the target and the state is stored,
        // a power loss must not leave it with empty files. (A missing staged
        // folder is left for the move to report.)
        if (IsFolderEntry(staged)) FlushFileSystem(staged);
        AtomicFile::MoveDirectory(staged, target, true);
      }
      break;
    default:
      // A kind this version does not know: left alone, as a newer writer's
      // operation it cannot apply.
      break;
  }
}

void TransactionRunner::CleanupTxn(const std::string& txn_id) { DeleteTransactionFolder(paths_.TxnDir(txn_id)); }

void TransactionRunner::EnsureParent(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) Core::ThrowErrno(ec.value(), "create folder", parent);
}

std::string TransactionRunner::RequireStaged(const TxnOp& op) {
  if (!op.StagedPath)
    throw Core::InvalidOperationException(std::string(OpPathMessagePrefix) + op.TargetPath +
                                          std::string(MissingStagedSuffix));
  return *op.StagedPath;
}

std::string TransactionRunner::RequireBackup(const TxnOp& op) {
  if (!op.BackupPath)
    throw Core::InvalidOperationException(std::string(OpPathMessagePrefix) + op.TargetPath +
                                          std::string(MissingBackupSuffix));
  EnsureParent(*op.BackupPath);
  return *op.BackupPath;
}

}  // namespace TolvarExpress::Transaction
