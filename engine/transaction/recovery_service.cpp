#include "engine/transaction/recovery_service.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/transaction/journals.hpp"
#include "engine/transaction/transaction_folder.hpp"

namespace TolvarExpress::Transaction {

using Fs::AtomicFile;

namespace {

// The folders directly inside `folder`, in the order the platform lists them.
std::vector<std::string> ListFolders(const std::string& folder) {
  std::vector<std::string> result;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) result.push_back(it->path().string());
  }
  if (ec) Core::ThrowErrno(ec.value(), "list folder", folder);
  return result;
}

// Moves flush their folders themselves; a deletion does not. Undo steps must
// be on the disk before the journal that describes them is removed, or a
// power loss could bring back a file the rollback took away, with nothing
// left to undo it.
void FlushParent(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  FlushFolder(parent.empty() ? std::string(".") : parent);
}

// Removes the folders above path while they are empty, stopping below root
// (and at once when path is not under root). A folder already gone (an
// earlier, interrupted rollback removed it) is passed on upward.
void RemoveEmptyParents(const std::string& path, std::string_view install_root) {
  const std::filesystem::path root = std::filesystem::path(install_root).lexically_normal();
  std::filesystem::path folder = std::filesystem::path(path).lexically_normal().parent_path();
  while (true) {
    const std::filesystem::path inside = folder.lexically_relative(root);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return;
    if (::rmdir(folder.c_str()) == 0) {
      FlushParent(folder.string());
    } else if (errno != ENOENT) {
      return;  // not empty (or not ours to remove)
    }
    folder = folder.parent_path();
  }
}

}  // namespace

RecoveryService::RecoveryService(State::InstallPaths paths, State::StateStore store,
                                 std::shared_ptr<Core::ILogger> log)
    : paths_(std::move(paths)),
      store_(std::move(store)),
      log_(log ? std::move(log) : Core::NullLogger::Instance()) {}

RecoveryReport RecoveryService::RecoverPending() {
  RecoveryReport report;
  const std::string journal_dir = paths_.JournalDir();
  if (!IsFolderEntry(journal_dir)) return report;

  for (const std::string& folder : ListFolders(journal_dir)) {
    const std::string journal_file =
        (std::filesystem::path(folder) / std::string(State::InstallPaths::JournalFileName)).string();
    if (!IsFileEntry(journal_file)) {
      SafeDeleteDir(folder);
      ++report.Discarded;
      continue;
    }

    // A journal that cannot be read or parsed (or holds nothing) never got
    // as far as the first operation, which runs only after a durable write.
    TransactionJournal journal;
    std::exception_ptr unreadable;
    try {
      journal = Journals::Read(journal_file);
    } catch (const Core::IOException&) {
      unreadable = std::current_exception();
    } catch (const Core::JsonException&) {
      unreadable = std::current_exception();
    } catch (const Core::InvalidOperationException&) {
      unreadable = std::current_exception();
    }
    if (unreadable) {
      log_->Warning(RecoveryUnreadableTemplate, {{"TxnDir", folder}, {"Error", Core::DescribeError(unreadable)}},
                    unreadable);
      SafeDeleteDir(folder);
      ++report.Discarded;
      continue;
    }

    const Manifests::LocalInstallState state = store_.Read();
    if (journal.TargetReleaseSeq == state.ReleaseSeq && !journal.TargetReleaseId.empty() &&
        journal.TargetReleaseId == state.ReleaseId) {
      log_->Information(RecoveryCompletedTemplate, {{"TxnId", journal.Id}});
      SafeDeleteDir(folder);
      ++report.Completed;
    } else {
      log_->Information(RecoveryRolledBackTemplate, {{"TxnId", journal.Id}});
      Rollback(journal, paths_.Root());
      SafeDeleteDir(folder);
      ++report.RolledBack;
    }
  }
  return report;
}

void RecoveryService::Rollback(const TransactionJournal& journal, std::string_view install_root) {
  for (auto it = journal.Operations.rbegin(); it != journal.Operations.rend(); ++it) {
    const TxnOp& op = *it;
    const std::string& target = op.TargetPath;
    switch (op.Kind) {
      case TxnOpKind::ReplaceFile:
      case TxnOpKind::DeleteFile:
        if (op.BackupPath && IsFileEntry(*op.BackupPath)) AtomicFile::Move(*op.BackupPath, target, true);
        break;
      case TxnOpKind::AddFile:
        // Only when the staged file is gone: it was moved onto the target.
        if (op.StagedPath && !IsFileEntry(*op.StagedPath) && IsFileEntry(target)) {
          AtomicFile::Delete(target);
          FlushParent(target);
        }
        break;
      case TxnOpKind::ReplaceDirectory:
        // A link in the backup is a linked folder the commit moved there as the link.
        if (op.BackupPath && (IsFolderEntry(*op.BackupPath) || IsLinkEntry(*op.BackupPath))) {
          if (IsFolderEntry(target)) {
            // The new folder goes back to where it was staged rather than
            // being deleted: with the backup restored, a staged folder that is
            // present again is what tells a repeated rollback that this step
            // is done. (Deleting it would leave the restored folder looking
            // like one the commit added, and a repeat would delete it.)
            if (op.StagedPath && !IsFolderEntry(*op.StagedPath) && !IsFileEntry(*op.StagedPath))
              AtomicFile::MoveDirectory(target, *op.StagedPath, false);
            else
              AtomicFile::DeleteDirectory(target);
          }
          // Never over anything: a target that reappeared is not ours to replace.
          AtomicFile::MoveDirectory(*op.BackupPath, target, false);
        } else if (op.StagedPath && !IsFolderEntry(*op.StagedPath) && IsFolderEntry(target)) {
          // No backup was made: the target did not exist before the commit.
          AtomicFile::DeleteDirectory(target);
          FlushParent(target);
        }
        break;
      default:
        break;
    }
  }
  if (install_root.empty()) return;
  // Only after every undo: a folder emptied by one undo step may be refilled
  // by an earlier operation's restore.
  for (const TxnOp& op : journal.Operations)
    if (op.Kind == TxnOpKind::AddFile && !IsFileEntry(op.TargetPath)) RemoveEmptyParents(op.TargetPath, install_root);
}

void RecoveryService::SafeDeleteDir(const std::string& path) { DeleteTransactionFolder(path); }

}  // namespace TolvarExpress::Transaction
