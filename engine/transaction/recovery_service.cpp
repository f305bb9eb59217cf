#include "engine/transaction/recovery_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/folder_beneath.hpp"
#include "engine/fs/safe_path.hpp"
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

// Removes the folders a commit created, deepest first, each when it is empty
// (a folder already gone, say removed by an interrupted rollback, is passed
// over). One that is not empty, or no folder any more (a file restored in
// its place), is not the undo's to remove; a link is never removed or
// followed. A folder that cannot be removed stays empty, which harms
// nothing, so no failure here keeps the rollback from finishing.
void RemoveCreatedFolders(const std::vector<std::string>& folders, std::string_view install_root) {
  const std::string root = Fs::GetFullPath(install_root);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!Fs::IsInside(*it, root)) continue;
    const auto parent = Fs::FolderBeneath::TryOpenParent(root, *it);
    if (!parent) continue;
    const Fs::EntryAt entry = parent->Target();
    if (::unlinkat(entry.Folder, entry.Name.c_str(), AT_REMOVEDIR) == 0) parent->Flush();
  }
}

// Puts what the commit moved to the backup back at the target. A backup
// folder stands for an empty folder the commit removed: one of its mode is
// made again where nothing stands (made, not moved: a folder without write
// permission cannot move to another folder, and the backup goes with the
// transaction folder anyway). A file (or link) comes back in place of
// whatever the commit made at its name since: a tree of empty folders, where
// the file had to make way for a folder. The target's folders are reached
// without following links; a link there fails the step, which is then kept
// for the next recovery.
void Restore(const std::string& root, const std::string& target, const std::string& backup) {
  struct stat kept_info {};
  if (::lstat(backup.c_str(), &kept_info) != 0) return;
  const Fs::FolderBeneath folder = Fs::FolderBeneath::OpenParent(root, target, true);
  const Fs::EntryAt entry = folder.Target();
  const Fs::EntryType there = Fs::TypeOf(entry);
  if (S_ISDIR(kept_info.st_mode)) {
    if (there != Fs::EntryType::Missing) return;
    if (::mkdirat(entry.Folder, entry.Name.c_str(), 0700) != 0) Core::ThrowLastErrno("create folder", entry.Shown);
    if (::fchmodat(entry.Folder, entry.Name.c_str(), kept_info.st_mode & 07777, 0) != 0)
      Core::ThrowLastErrno("set the mode of", entry.Shown);
    folder.Flush();
    return;
  }
  if (there == Fs::EntryType::Folder) Fs::RemoveEmptyFolders(entry);
  AtomicFile::Move(Fs::EntryAt::Path(backup), entry, true);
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

    if (RecordsRelease(journal, store_.Read())) {
      log_->Information(RecoveryCompletedTemplate, {{"TxnId", journal.Id}});
      RemoveTemporarySiblings(journal, paths_.Root());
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

bool RecoveryService::RecordsRelease(const TransactionJournal& journal,
                                     const Manifests::LocalInstallState& state) noexcept {
  return journal.TargetReleaseSeq == state.ReleaseSeq && !journal.TargetReleaseId.empty() &&
         journal.TargetReleaseId == state.ReleaseId;
}

void RecoveryService::Rollback(const TransactionJournal& journal, std::string_view install_root) {
  // What a move cut short left beside a target first: it would keep the
  // folders the commit made from emptying.
  if (!install_root.empty()) RemoveTemporarySiblings(journal, install_root);
  for (auto it = journal.Operations.rbegin(); it != journal.Operations.rend(); ++it) {
    const TxnOp& op = *it;
    const std::string& target = op.TargetPath;
    // Without an install root, nothing above the target's own folder is looked at.
    const std::string root = std::string(install_root.empty() ? Fs::ParentOf(target) : install_root);
    switch (op.Kind) {
      case TxnOpKind::ReplaceFile:
      case TxnOpKind::DeleteFile:
        if (op.BackupPath) Restore(root, target, *op.BackupPath);
        break;
      case TxnOpKind::AddFile: {
        // Only when the staged file is gone: it was moved onto the target.
        if (!op.StagedPath || IsFileEntry(*op.StagedPath)) break;
        const auto folder = Fs::FolderBeneath::TryOpenParent(root, target);
        if (folder && Fs::IsFileLike(folder->TargetType())) {
          AtomicFile::Delete(folder->Target());
          folder->Flush();
        }
        break;
      }
      case TxnOpKind::ReplaceDirectory:
        // A link in the backup is a linked folder the commit moved there as the link.
        if (op.BackupPath && (IsFolderEntry(*op.BackupPath) || IsLinkEntry(*op.BackupPath))) {
          const Fs::FolderBeneath folder = Fs::FolderBeneath::OpenParent(root, target, true);
          const Fs::EntryAt entry = folder.Target();
          if (Fs::TypeOf(entry) == Fs::EntryType::Folder) {
            // The new folder goes back to where it was staged rather than
            // being deleted: with the backup restored, a staged folder that is
            // present again is what tells a repeated rollback that this step
            // is done. (Deleting it would leave the restored folder looking
            // like one the commit added, and a repeat would delete it.)
            if (op.StagedPath && !IsFolderEntry(*op.StagedPath) && !IsFileEntry(*op.StagedPath))
              AtomicFile::MoveDirectory(entry, Fs::EntryAt::Path(*op.StagedPath), false);
            else
              AtomicFile::DeleteDirectory(entry);
          }
          // Never over anything: a target that reappeared is not ours to replace.
          AtomicFile::MoveDirectory(Fs::EntryAt::Path(*op.BackupPath), entry, false);
        } else if (op.StagedPath && !IsFolderEntry(*op.StagedPath)) {
          // No backup was made: the target did not exist before the commit.
          const auto folder = Fs::FolderBeneath::TryOpenParent(root, target);
          if (folder && folder->TargetType() == Fs::EntryType::Folder) {
            AtomicFile::DeleteDirectory(folder->Target());
            folder->Flush();
          }
        }
        break;
      default:
        break;
    }
  }
  // Only after every undo: a folder emptied by one undo step may be refilled
  // by an earlier operation's restore.
  if (!install_root.empty() && journal.CreatedFolders)
    RemoveCreatedFolders(*journal.CreatedFolders, install_root);
}

void RecoveryService::RemoveTemporarySiblings(const TransactionJournal& journal, std::string_view install_root) {
  // Target names by the folder that holds them.
  const std::string root = Fs::GetFullPath(install_root);
  std::map<std::string, std::set<std::string>> targets;
  for (const TxnOp& op : journal.Operations) {
    if (!Fs::IsInside(op.TargetPath, root)) continue;
    const std::string folder(Fs::ParentOf(op.TargetPath));
    targets[folder].insert(op.TargetPath.substr(folder.size() + 1));
  }
  const std::size_t tail = AtomicFile::TempFileInfix.size() + Fs::GuidTextLength;
  for (const auto& [folder_path, names] : targets) {
    const auto folder = Fs::FolderBeneath::TryOpenParent(root, folder_path + "/" + *names.begin());
    if (!folder) continue;
    bool removed = false;
    for (const std::string& name : Fs::ListNames(folder->Fd(), folder->Path())) {
      if (name.size() <= tail) continue;
      const std::string of = name.substr(0, name.size() - tail);
      if (!names.contains(of) || !Fs::IsTemporarySiblingOf(name, of)) continue;
      Fs::RemoveTree(folder->Entry(name));
      removed = true;
    }
    if (removed) folder->Flush();
  }
}

void RecoveryService::SafeDeleteDir(const std::string& path) { DeleteTransactionFolder(path); }

}  // namespace TolvarExpress::Transaction
