#include "engine/transaction/transaction_runner.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/transaction/journals.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/transaction/txn_test_fixture.hpp"
#include "test-support/no_hard_links.hpp"
#include "test-support/tree_snapshot.hpp"

namespace {

using namespace TolvarTest;
using namespace TolvarTest::Txn;
using namespace TolvarExpress::Transaction;
using TolvarExpress::Core::InvalidOperationException;

class TransactionRunnerTest : public ::testing::Test {
 protected:
  TransactionRunnerTest() : paths_(PathsFor(dir_.Path())), runner_(paths_, StateStore(paths_)) {
    StateStore(paths_).Write(StateOf(1));
  }

  TransactionJournal Journal(std::vector<TxnOp> operations) {
    TransactionJournal journal;
    journal.Id = "t1";
    journal.TargetReleaseSeq = 2;
    journal.TargetReleaseId = "r2";
    journal.NewState = StateOf(2);
    journal.Operations = std::move(operations);
    return journal;
  }
  std::string Staged(const char* name, const char* text) {
    std::string path = paths_.TxnStagedDir("t1") + "/" + name;
    PutFile(path, text, 0644);
    return path;
  }
  std::string Backup(const char* name) { return paths_.TxnBackupDir("t1") + "/" + name; }
  std::string Installed(const char* relative) { return (dir_.Path() / relative).string(); }
  RecoveryReport Recover() { return RecoveryService(paths_, StateStore(paths_)).RecoverPending(); }

  TempDir dir_;
  InstallPaths paths_;
  TransactionRunner runner_;
};

// The journal is on disk as Applying at every crash point, the state changes
// exactly at the commit point, and nothing of the transaction remains after.
TEST_F(TransactionRunnerTest, JournalAndStateAtEachPointOfAnEmptyCommit) {
  auto journal = Journal({});
  std::vector<std::string> trace;
  runner_.CrashHook = [&](const std::string& label) {
    auto on_disk = Journals::Read(paths_.TxnJournalFile("t1"));
    trace.push_back(label + " " + std::string(*TxnStatusName(on_disk.Status)) + " " +
                    std::to_string(StateStore(paths_).Read().ReleaseSeq));
  };
  runner_.Commit(journal);
  EXPECT_EQ(trace, (std::vector<std::string>{
                       std::string(CrashPointJournalWritten) + " Applying 1",
                       std::string(CrashPointOpsApplied) + " Applying 1",
                       std::string(CrashPointStateWritten) + " Applying 2",
                   }));
  EXPECT_EQ(journal.Status, TxnStatus::Committed);
  EXPECT_TRUE(StateStore(paths_).Read() == StateOf(2));
  EXPECT_FALSE(fs::exists(paths_.TxnDir("t1")));
  EXPECT_TRUE(fs::is_empty(paths_.JournalDir()));
}

TEST_F(TransactionRunnerTest, AppliesEachKindKeepingWhatItReplacesInTheBackup) {
  PutFile(Installed("a/replaced"), "old", 0644);
  PutFile(Installed("a/deleted"), "gone", 0644);
  PutFile(Installed("Dir.bundle/inner"), "old inner", 0644);
  fs::create_directories(paths_.TxnStagedDir("t1") + "/dir");
  PutFile(paths_.TxnStagedDir("t1") + "/dir/inner", "new inner", 0644);
  std::vector<std::string> backups;
  runner_.CrashHook = [&](const std::string& label) {
    if (label != CrashPointOpsApplied) return;
    for (auto& entry : fs::directory_iterator(paths_.TxnBackupDir("t1")))
      backups.push_back(entry.path().filename().string() + "=" +
                        (entry.is_directory() ? ReadFileText(entry.path() / "inner") : ReadFileText(entry.path())));
    std::sort(backups.begin(), backups.end());
  };
  auto journal = Journal({
      {TxnOpKind::ReplaceFile, Installed("a/replaced"), Staged("r", "new"), Backup("r"), {}, {}},
      {TxnOpKind::AddFile, Installed("b/c/added"), Staged("a", "added"), {}, {}, {}},
      {TxnOpKind::DeleteFile, Installed("a/deleted"), {}, Backup("d"), {}, {}},
      {TxnOpKind::ReplaceDirectory, Installed("Dir.bundle"), paths_.TxnStagedDir("t1") + "/dir", Backup("dir"), {},
       {}},
      // Targets that are missing: a replacement acts as an addition and needs
      // no backup path; a deletion does nothing.
      {TxnOpKind::ReplaceFile, Installed("fresh"), Staged("f", "fresh"), {}, {}, {}},
      {TxnOpKind::DeleteFile, Installed("never-there"), {}, {}, {}, {}},
      // A kind this version does not know is skipped.
      {static_cast<TxnOpKind>(4), Installed("a/replaced"), {}, {}, {}, {}},
  });
  runner_.Commit(journal);
  EXPECT_EQ(ReadFileText(Installed("a/replaced")), "new");
  EXPECT_EQ(ReadFileText(Installed("b/c/added")), "added");
  EXPECT_FALSE(fs::exists(Installed("a/deleted")));
  EXPECT_EQ(ReadFileText(Installed("Dir.bundle/inner")), "new inner");
  EXPECT_EQ(ReadFileText(Installed("fresh")), "fresh");
  EXPECT_EQ(backups, (std::vector<std::string>{"d=gone", "dir=old inner", "r=old"}));
}

// An operation that lacks a path it needs fails the commit with its message;
// what the commit had moved by then (the replaced target, when only the
// staged path is missing) is put back in the same run.
TEST_F(TransactionRunnerTest, MissingPathsFailWithTheirMessagesAndTheCommitIsUndone) {
  struct Case {
    const char* name;
    TxnOp op;
    std::string message;
  };
  const std::string target = Installed("file");
  const std::vector<Case> cases = {
      // The backup path is required before the target moves.
      {"replacement without backup path",
       {TxnOpKind::ReplaceFile, target, paths_.TxnStagedDir("t1") + "/s", {}, {}, {}},
       std::string(OpPathMessagePrefix) + target + std::string(MissingBackupSuffix)},
      {"deletion without backup path",
       {TxnOpKind::DeleteFile, target, {}, {}, {}, {}},
       std::string(OpPathMessagePrefix) + target + std::string(MissingBackupSuffix)},
      // The staged path is noticed only after the target went to the backup.
      {"replacement without staged path",
       {TxnOpKind::ReplaceFile, target, {}, Backup("b"), {}, {}},
       std::string(OpPathMessagePrefix) + target + std::string(MissingStagedSuffix)},
      {"addition without staged path",
       {TxnOpKind::AddFile, target, {}, {}, {}, {}},
       std::string(OpPathMessagePrefix) + target + std::string(MissingStagedSuffix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutFile(target, "installed", 0644);
    Staged("s", "staged");
    auto journal = Journal({c.op});
    try {
      runner_.Commit(journal);
      ADD_FAILURE() << "commit succeeded";
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(ReadFileText(target), "installed");
    EXPECT_FALSE(fs::exists(paths_.TxnDir("t1")));
    EXPECT_EQ(StateStore(paths_).Read().ReleaseSeq, 1);
    EXPECT_EQ(Recover(), (RecoveryReport{0, 0, 0}));
  }
}

// Stopped between the two moves of a folder replacement: the old folder is
// in the backup, the new one still staged. The failed commit moves the old
// one back before it reports the failure.
TEST_F(TransactionRunnerTest, FolderReplacementStoppedBetweenItsMovesIsRestored) {
  PutFile(Installed("App.bundle/Contents/app"), "v1", 0755);
  fs::create_symlink("Contents", Installed("App.bundle/Current"));
  auto before = TolvarTest::SnapshotTree(dir_.Path(), {ControlFolderOf(dir_.Path())});
  auto journal = Journal({{TxnOpKind::ReplaceDirectory, Installed("App.bundle"), {}, Backup("bundle"), {}, {}}});
  EXPECT_THROW(runner_.Commit(journal), InvalidOperationException);
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(
                before, TolvarTest::SnapshotTree(dir_.Path(), {ControlFolderOf(dir_.Path())})),
            "");
  EXPECT_EQ(Recover(), (RecoveryReport{0, 0, 0}));
}

// A bundle reached through a symbolic link is replaced like a folder: the
// link itself goes to the backup (never deleted), and rollback puts it back
// with the folder it points to untouched.
TEST_F(TransactionRunnerTest, FolderReplacementOfALinkedBundleKeepsTheLinkForRollback) {
  PutFile(Installed("App-1.bundle/Contents/app"), "v1", 0755);
  fs::create_directory_symlink("App-1.bundle", Installed("App.bundle"));
  const std::string staged = paths_.TxnStagedDir("t1") + "/bundle";
  PutFile(staged + "/Contents/app", "v2", 0755);
  auto before = TolvarTest::SnapshotTree(dir_.Path(), {ControlFolderOf(dir_.Path())});
  auto journal = Journal({{TxnOpKind::ReplaceDirectory, Installed("App.bundle"), staged, Backup("bundle"), {}, {}}});
  runner_.CrashHook = [](const std::string& label) {
    if (label == CrashPointOpsApplied) throw InvalidOperationException("stopped");
  };
  EXPECT_THROW(runner_.Commit(journal), InvalidOperationException);
  EXPECT_FALSE(fs::is_symlink(Installed("App.bundle")));
  EXPECT_EQ(ReadFileText(Installed("App.bundle/Contents/app")), "v2");
  EXPECT_TRUE(fs::is_symlink(Backup("bundle")));

  EXPECT_EQ(Recover(), (RecoveryReport{0, 1, 0}));
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(
                before, TolvarTest::SnapshotTree(dir_.Path(), {ControlFolderOf(dir_.Path())})),
            "");
}

// A commit that fails part-way, in an operation or in the state write before
// the commit point, is undone in the same run, as the next recovery would
// undo it: the files and the state are release 1 again, no transaction
// folder is left, and the error is the failure itself.
TEST_F(TransactionRunnerTest, ACommitFailingPartWayIsRolledBackInTheSameRun) {
  TolvarExpress::Fs::ScopedRetrySleeper no_waits([](std::chrono::milliseconds) {});
  struct Case {
    const char* name;
    bool state_write_fails;
  };
  for (const Case& c : {Case{"an operation fails", false}, Case{"the state write fails", true}}) {
    SCOPED_TRACE(c.name);
    PutFile(Installed("a/replaced"), "old", 0644);
    PutFile(Installed("a/deleted"), "gone", 0644);
    const auto before = SnapshotTree(dir_.Path(), {ControlFolderOf(dir_.Path())});
    std::vector<TxnOp> ops = {
        {TxnOpKind::ReplaceFile, Installed("a/replaced"), Staged("r", "new"), Backup("r"), {}, {}},
        {TxnOpKind::DeleteFile, Installed("a/deleted"), {}, Backup("d"), {}, {}},
        {TxnOpKind::AddFile, Installed("b/c/added"), Staged("a", "added"), {}, {}, {}},
    };
    if (!c.state_write_fails)
      ops.push_back({TxnOpKind::AddFile, Installed("b/never"), paths_.TxnStagedDir("t1") + "/missing", {}, {}, {}});
    auto journal = Journal(ops);
    std::optional<TolvarTest::NoHardLinks> broken_state_write;
    if (c.state_write_fails) broken_state_write.emplace(EIO);
    EXPECT_THROW(runner_.Commit(journal), TolvarExpress::Core::IOException);
    broken_state_write.reset();
    EXPECT_EQ(DescribeTreeDifferences(before, SnapshotTree(dir_.Path(), {ControlFolderOf(dir_.Path())})), "");
    EXPECT_EQ(StateStore(paths_).Read().ReleaseSeq, 1);
    EXPECT_FALSE(fs::exists(paths_.TxnDir("t1")));
    EXPECT_EQ(Recover(), (RecoveryReport{0, 0, 0}));
  }
}

// No operation reaches through a folder above its target that was replaced
// by a link to a folder outside the install root: a write or replacement
// fails (and is undone), a deletion finds nothing to delete under the root,
// and the outside folder stays as it was.
TEST_F(TransactionRunnerTest, NoOperationReachesThroughALinkedFolder) {
  TolvarExpress::Fs::ScopedRetrySleeper no_waits([](std::chrono::milliseconds) {});
  TempDir outside_dir;
  const fs::path outside = outside_dir / "data";
  PutFile(outside / "file", "outside", 0444);
  PutFile(outside / "Dir.bundle/inner", "outside inner", 0644);
  fs::create_directories(Installed("app"));
  fs::create_directory_symlink(outside, Installed("app/data"));
  const auto outside_before = SnapshotTree(outside);
  const auto before = SnapshotTree(dir_.Path(), {ControlFolderOf(dir_.Path())});
  struct Case {
    const char* name;
    TxnOp op;
    bool fails;
  };
  const std::string target = Installed("app/data/file");
  const std::string bundle = Installed("app/data/Dir.bundle");
  const Case cases[] = {
      {"replacement", {TxnOpKind::ReplaceFile, target, paths_.TxnStagedDir("t1") + "/s", Backup("b"), {}, {}}, true},
      {"addition", {TxnOpKind::AddFile, target, paths_.TxnStagedDir("t1") + "/s", {}, {}, {}}, true},
      {"deletion", {TxnOpKind::DeleteFile, target, {}, Backup("b"), {}, {}}, false},
      {"folder replacement",
       {TxnOpKind::ReplaceDirectory, bundle, paths_.TxnStagedDir("t1") + "/dir", Backup("b"), {}, {}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Staged("s", "staged");
    PutFile(paths_.TxnStagedDir("t1") + "/dir/inner", "new inner", 0644);
    auto journal = Journal({c.op});
    if (c.fails)
      EXPECT_THROW(runner_.Commit(journal), TolvarExpress::Core::IOException);
    else
      EXPECT_NO_THROW(runner_.Commit(journal));
    EXPECT_EQ(DescribeTreeDifferences(outside_before, SnapshotTree(outside)), "");
    EXPECT_EQ(DescribeTreeDifferences(before, SnapshotTree(dir_.Path(), {ControlFolderOf(dir_.Path())})), "");
    StateStore(paths_).Write(StateOf(1));
    fs::remove_all(paths_.TxnDir("t1"));
  }
}

TEST_F(TransactionRunnerTest, CleanupOfAMissingFolderDoesNothing) {
  runner_.CleanupTxn("never-created");
  EXPECT_FALSE(fs::exists(paths_.TxnDir("never-created")));
}

}  // namespace
