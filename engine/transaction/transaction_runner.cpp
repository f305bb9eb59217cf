#include "engine/transaction/transaction_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/folder_beneath.hpp"
#include "engine/fs/installed_tree.hpp"
#include "engine/transaction/journals.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/transaction/transaction_folder.hpp"

namespace TolvarExpress::Transaction {

using Fs::AtomicFile;

TransactionRunner::TransactionRunner(State::InstallPaths paths, State::StateStore store,
                                     std::shared_ptr<Core::ILogger> log)
    : paths_(std::move(paths)),
      store_(std::move(store)),
      log_(log ? std::move(log) : Core::NullLogger::Instance()),
      walker_(paths_.Root()) {}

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
  walker_ = Fs::FolderWalker(paths_.Root());

  journal.Status = TxnStatus::Applying;
  // Recorded with the rest before anything is made: after a crash, the
  // journal is all an undo has to tell the commit's folders from the ones
  // that were there.
  journal.CreatedFolders = FoldersToCreate(journal.Operations);
  Journals::Write(journal_path, journal);
  // The journal and its folder are on the disk; the transaction folder's own
  // entry must be too before anything installed moves, or a power loss could
  // keep the moves and lose the only record of where the old items went.
  FlushFolder(paths_.JournalDir());
  CrashPoint(std::string(CrashPointJournalWritten));

  for (const auto& op : journal.Operations) {
    UndoIfFails(journal, false, [&] { ApplyOp(op); });
    CrashPoint(std::string(CrashPointOpApplied) + op.TargetPath);
  }
  CrashPoint(std::string(CrashPointOpsApplied));

  UndoIfFails(journal, true, [&] {
    walker_.FlushCreated();  // the folders the operations made, before they count as installed
    store_.Write(journal.NewState, token);  // the commit point
  });
  CrashPoint(std::string(CrashPointStateWritten));

  // Installed. A journal left as Applying, or a folder left behind, is what
  // recovery already handles after a crash right here.
  journal.Status = TxnStatus::Committed;
  FinishStep(FinishStepJournalCommitted, journal.Id, [&] { Journals::Write(journal_path, journal); });
  FinishStep(FinishStepFolderDeleted, journal.Id, [&] { CleanupTxn(journal.Id); });
}

void TransactionRunner::UndoIfFails(const TransactionJournal& journal, bool state_write,
                                    const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      // As recovery decides: a state that records the transaction's release
      // has passed the commit point, whatever failed after it. Before the
      // state write nothing can have passed it.
      const bool installed = state_write && RecoveryService::RecordsRelease(journal, store_.Read());
      if (!installed) {
        RecoveryService::Rollback(journal, paths_.Root());
        DeleteTransactionFolder(paths_.TxnDir(journal.Id));
      }
    } catch (...) {
      // The undo failed as well: the journal stays for the next recovery,
      // which repeats it from where it stopped.
    }
    std::rethrow_exception(failure);
  }
}

void TransactionRunner::ApplyOp(const TxnOp& op) {
  // Targets are reached from the install root without following links: a
  // link planted where a folder should be ends the operation, so nothing is
  // written, moved or changed outside the root.
  switch (op.Kind) {
    case TxnOpKind::ReplaceFile:
    case TxnOpKind::AddFile: {
      const Fs::FolderBeneath folder = walker_.OpenParent(op.TargetPath, true);
      const Fs::EntryAt target = folder.Target();
      if (op.Kind == TxnOpKind::ReplaceFile && Fs::IsFileLike(Fs::TypeOf(target)))
        AtomicFile::Move(target, Fs::EntryAt::Path(RequireBackup(op)), true);
      // An addition overwrites a file that is unexpectedly there, without backup.
      AtomicFile::Move(Fs::EntryAt::Path(RequireStaged(op)), target, true);
      break;
    }
    case TxnOpKind::DeleteFile: {
      // Nothing to delete when a folder above the target is missing, or is a
      // link or a file: then nothing of it is under the root.
      const auto folder = walker_.TryOpenParent(op.TargetPath);
      if (!folder) break;
      const Fs::EntryAt target = folder->Target();
      const Fs::EntryType type = Fs::TypeOf(target);
      if (type == Fs::EntryType::Folder) {
        RemoveEmptyFolder(*folder, RequireBackup(op));
        walker_.Forget();  // it may have been one the walker holds
      } else if (type != Fs::EntryType::Missing) {
        AtomicFile::Move(target, Fs::EntryAt::Path(RequireBackup(op)), true);
      }
      break;
    }
    case TxnOpKind::ReplaceDirectory: {
      const Fs::FolderBeneath folder = walker_.OpenParent(op.TargetPath, true);
      walker_.Forget();  // the folder it replaces may be one the walker holds
      const Fs::EntryAt target = folder.Target();
      // A link to a folder is backed up as the link: the move of the staged
      // folder below would otherwise remove it for good.
      if (Fs::IsFolderOrLinkToFolder(target))
        AtomicFile::MoveDirectory(target, Fs::EntryAt::Path(RequireBackup(op)), true);
      const std::string staged = RequireStaged(op);
      // Whoever filled the staged folder (an archive tool) need not have
      // flushed its files; once it is the target and the state is stored,
      // a power loss must not leave it with empty files. (A missing staged
      // folder is left for the move to report.)
      if (IsFolderEntry(staged)) FlushFileSystem(staged);
      AtomicFile::MoveDirectory(Fs::EntryAt::Path(staged), target, true);
      break;
    }
    default:
      // A kind this version does not know: left alone, as a newer writer's
      // operation it cannot apply.
      break;
  }
}

std::vector<std::string> TransactionRunner::FoldersToCreate(const std::vector<TxnOp>& ops) const {
  Fs::InstalledTree tree(paths_.Root());
  std::vector<std::string> created;
  std::set<std::string, std::less<>> recorded;
  std::vector<std::string_view> missing;
  for (const TxnOp& op : ops) {
    // The kinds that make the folders above their target (ApplyOp).
    if (op.Kind != TxnOpKind::AddFile && op.Kind != TxnOpKind::ReplaceFile &&
        op.Kind != TxnOpKind::ReplaceDirectory)
      continue;
    // Upwards to the first folder that is there or already recorded: every
    // folder above that one is too. A file or a link that an earlier
    // operation moves aside stands where a folder will be made.
    missing.clear();
    for (std::string_view folder = Fs::ParentOf(op.TargetPath); Fs::IsInside(folder, tree.Root());
         folder = Fs::ParentOf(folder)) {
      if (recorded.contains(folder) || tree.IsRealFolder(std::string(folder))) break;
      missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      created.emplace_back(*it);
      recorded.emplace(*it);
    }
  }
  return created;
}

void TransactionRunner::RemoveEmptyFolder(const Fs::FolderBeneath& parent, const std::string& backup) {
  const Fs::EntryAt folder = parent.Target();
  struct stat info {};
  if (::fstatat(folder.Folder, folder.Name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    Core::ThrowLastErrno("inspect", folder.Shown);
  // The backup is an empty folder of the same mode, on the disk before the
  // folder goes: it is what rollback puts back.
  if (::mkdir(backup.c_str(), 0700) != 0 && errno != EEXIST) Core::ThrowLastErrno("create folder", backup);
  if (::chmod(backup.c_str(), info.st_mode & 07777) != 0) Core::ThrowLastErrno("set the mode of", backup);
  FlushFolder(std::filesystem::path(backup).parent_path().string());
  if (::unlinkat(folder.Folder, folder.Name.c_str(), AT_REMOVEDIR) != 0) {
    const int error = errno;
    // Something was put in it since the release was planned: not the
    // commit's to delete. It stays; a write that needed it gone fails.
    if (error == ENOTEMPTY || error == EEXIST) {
      ::rmdir(backup.c_str());
      return;
    }
    Core::ThrowErrno(error, "delete folder", folder.Shown);
  }
  parent.Flush();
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
