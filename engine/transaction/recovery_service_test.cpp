#include "engine/transaction/recovery_service.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fs/atomic_file.hpp"
#include "engine/transaction/journals.hpp"
#include "engine/transaction/txn_test_fixture.hpp"
#include "test-support/planted_entry.hpp"
#include "test-support/tree_snapshot.hpp"

namespace {

using namespace TolvarTest;
using namespace TolvarTest::Txn;
using TolvarExpress::Core::CapturingLogger;
using TolvarExpress::Core::LogLevel;
using TolvarExpress::Transaction::Journals;
using TolvarExpress::Transaction::RecoveryReport;
using TolvarExpress::Transaction::RecoveryService;
using TolvarExpress::Transaction::RecoveryUnreadableTemplate;
using TolvarExpress::Transaction::TransactionJournal;
using TolvarExpress::Transaction::TxnOp;
using TolvarExpress::Transaction::TxnOpKind;
using TolvarExpress::Transaction::TxnStatus;

// An installation whose one file `app/file` was replaced by a transaction
// that got as far as its operation but not to the state write: the old bytes
// are in the backup, the new ones in place.
class RecoveryServiceTest : public ::testing::Test {
 protected:
  RecoveryServiceTest() : paths_(PathsFor(dir_.Path())), log_(std::make_shared<CapturingLogger>()) {
    PutFile(dir_ / "app/file", "new", 0644);
    PutFile(paths_.TxnBackupDir("t1") + "/file", "old", 0644);
    fs::create_directories(paths_.TxnStagedDir("t1"));
  }

  TransactionJournal Journal(TxnStatus status, std::int64_t seq, std::string id) {
    TransactionJournal journal;
    journal.Id = "t1";
    journal.Status = status;
    journal.TargetReleaseSeq = seq;
    journal.TargetReleaseId = std::move(id);
    journal.Operations = {TxnOp{TxnOpKind::ReplaceFile, (dir_ / "app/file").string(),
                                paths_.TxnStagedDir("t1") + "/file", paths_.TxnBackupDir("t1") + "/file",
                                std::nullopt, std::nullopt}};
    return journal;
  }

  void SetState(std::int64_t seq, std::string id) {
    LocalInstallState state;
    state.ReleaseSeq = seq;
    state.ReleaseId = std::move(id);
    StateStore(paths_).Write(state);
  }

  RecoveryReport Recover() { return RecoveryService(paths_, StateStore(paths_), log_).RecoverPending(); }
  std::string Installed() { return ReadFileText(dir_ / "app/file"); }

  TempDir dir_;
  InstallPaths paths_;
  std::shared_ptr<CapturingLogger> log_;
};

TEST_F(RecoveryServiceTest, DecidesFromTheInstallStateAlone) {
  struct Case {
    const char* name;
    TxnStatus status;
    std::int64_t journal_seq;
    const char* journal_id;
    std::int64_t state_seq;
    const char* state_id;
    RecoveryReport report;
    const char* installed_after;
  };
  const std::vector<Case> cases = {
      {"sequence and id match", TxnStatus::Applying, 2, "r2", 2, "r2", {1, 0, 0}, "new"},
      {"committed journal, state matches", TxnStatus::Committed, 2, "r2", 2, "r2", {1, 0, 0}, "new"},
      {"sequence matches, id differs", TxnStatus::Applying, 2, "r2", 2, "r2b", {0, 1, 0}, "old"},
      {"id matches, sequence differs", TxnStatus::Applying, 2, "r2", 3, "r2", {0, 1, 0}, "old"},
      {"committed journal, state elsewhere", TxnStatus::Committed, 2, "r2", 1, "r1", {0, 1, 0}, "old"},
      {"empty journal id, sequence matches", TxnStatus::Committed, 2, "", 2, "", {0, 1, 0}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutFile(dir_ / "app/file", "new", 0644);
    PutFile(paths_.TxnBackupDir("t1") + "/file", "old", 0644);
    SetState(c.state_seq, c.state_id);
    Journals::Write(paths_.TxnJournalFile("t1"), Journal(c.status, c.journal_seq, c.journal_id));

    EXPECT_EQ(Recover(), c.report);
    EXPECT_EQ(Installed(), c.installed_after);
    EXPECT_FALSE(fs::exists(paths_.TxnDir("t1")));
    EXPECT_EQ(Recover(), (RecoveryReport{0, 0, 0}));
  }
}

TEST_F(RecoveryServiceTest, DiscardsFoldersWithoutAReadableJournal) {
  struct Case {
    const char* name;
    const char* journal_text;  // nullptr: no journal file
    bool warns;
  };
  const std::vector<Case> cases = {
      {"no journal (stopped while staging)", nullptr, false},
      {"null literal", "null", true},
      {"broken JSON", "{\"id\": \"t1\", \"operations\": [", true},
      {"empty file", "", true},
      {"not a journal", "[1, 2]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutFile(paths_.TxnBackupDir("t1") + "/file", "old", 0644);
    PutFile(paths_.TxnStagedDir("t1") + "/file", "staged", 0644);
    if (c.journal_text != nullptr) WriteFileText(paths_.TxnJournalFile("t1"), c.journal_text);
    const auto logged_before = log_->Entries().size();

    EXPECT_EQ(Recover(), (RecoveryReport{0, 0, 1}));
    EXPECT_EQ(Installed(), "new") << "a discarded transaction touches no installed file";
    EXPECT_FALSE(fs::exists(paths_.TxnDir("t1")));
    auto entries = log_->Entries();
    ASSERT_EQ(entries.size() - logged_before, c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(entries.back().Level, LogLevel::Warning);
      EXPECT_EQ(entries.back().Template, RecoveryUnreadableTemplate);
      EXPECT_NE(entries.back().Rendered.find(paths_.TxnDir("t1")), std::string::npos);
      EXPECT_TRUE(entries.back().Error != nullptr);
    }
  }
}

// Something planted where a journal belongs (a named pipe, whose open would
// wait for a writer for ever; a socket; a device that never ends; a link,
// even to a valid journal) is an unreadable journal: the folder is
// discarded with a warning, at once, and no installed file is touched.
TEST_F(RecoveryServiceTest, DiscardsAJournalThatIsNoRegularFile) {
  using TolvarTest::PlantedKind;
  const std::string journal_elsewhere = (dir_ / "elsewhere.json").string();
  // A journal that would roll the installed file back, were it followed.
  SetState(1, "r1");
  Journals::Write(journal_elsewhere, Journal(TxnStatus::Applying, 2, "r2"));
  for (PlantedKind kind : {PlantedKind::Fifo, PlantedKind::Socket, PlantedKind::ZeroDevice, PlantedKind::LinkToFile}) {
    SCOPED_TRACE(PlantedKindName(kind));
    PutFile(paths_.TxnBackupDir("t1") + "/file", "old", 0644);
    const std::string journal = paths_.TxnJournalFile("t1");
    if (!Plant(kind, journal, journal_elsewhere)) {
      // A device needs the right to create device nodes; without it that row is left out.
      continue;
    }
    const auto logged_before = log_->Entries().size();
    RecoveryReport report;
    EXPECT_TRUE(EndsWithoutHanging([&] { report = Recover(); }, {journal})) << "recovery waited on the journal";
    EXPECT_EQ(report, (RecoveryReport{0, 0, 1}));
    EXPECT_EQ(Installed(), "new");
    EXPECT_FALSE(fs::exists(paths_.TxnDir("t1")));
    EXPECT_TRUE(fs::exists(journal_elsewhere));
    const auto entries = log_->Entries();
    ASSERT_EQ(entries.size() - logged_before, 1u);
    EXPECT_EQ(entries.back().Template, RecoveryUnreadableTemplate);
  }
}

TEST_F(RecoveryServiceTest, HandlesEveryFolderAndIgnoresStrayFiles) {
  fs::remove_all(paths_.TxnDir("t1"));
  SetState(5, "r5");
  auto completed = Journal(TxnStatus::Committed, 5, "r5");
  completed.Id = "done";
  completed.Operations.clear();
  Journals::Write(paths_.TxnJournalFile("done"), completed);
  // Only the temporary file of the first journal write made it to the disk.
  WriteFileText(paths_.TxnJournalFile("early") + std::string(TolvarExpress::Transaction::JournalTempSuffix), "{");
  auto rolled = Journal(TxnStatus::Applying, 6, "r6");
  rolled.Id = "rolled";
  rolled.Operations.clear();
  Journals::Write(paths_.TxnJournalFile("rolled"), rolled);
  WriteFileText(paths_.JournalDir() + "/stray.txt", "not a transaction");

  EXPECT_EQ(Recover(), (RecoveryReport{1, 1, 1}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(paths_.JournalDir()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"stray.txt"});
  EXPECT_EQ(Recover(), (RecoveryReport{0, 0, 0}));
  EXPECT_FALSE((RecoveryReport{0, 0, 0}).DidAnything());
  EXPECT_TRUE((RecoveryReport{0, 0, 1}).DidAnything());
}

TEST(RecoveryServiceStandaloneTest, NoJournalFolderMeansNothingToDoAndNothingCreated) {
  TempDir dir;
  auto paths = PathsFor(dir.Path());
  EXPECT_EQ(RecoveryService(paths, StateStore(paths)).RecoverPending(), (RecoveryReport{0, 0, 0}));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// Undo steps test for what they move: a step never applied is left alone.
TEST(RecoveryServiceStandaloneTest, RollbackLeavesOperationsNeverAppliedAlone) {
  TempDir dir;
  const auto root = dir.Path();
  PutFile(root / "target", "installed", 0644);
  PutFile(root / "staged", "staged", 0644);
  fs::create_directories(root / "folder");
  fs::create_directories(root / "staged-folder");
  TransactionJournal journal;
  journal.Operations = {
      {TxnOpKind::AddFile, (root / "target").string(), (root / "staged").string(), std::nullopt, std::nullopt,
       std::nullopt},
      {TxnOpKind::ReplaceFile, (root / "target").string(), (root / "staged").string(), (root / "no-backup").string(),
       std::nullopt, std::nullopt},
      {TxnOpKind::ReplaceDirectory, (root / "folder").string(), (root / "staged-folder").string(),
       (root / "no-backup-folder").string(), std::nullopt, std::nullopt},
      {static_cast<TxnOpKind>(4), (root / "target").string(), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  auto before = TolvarTest::SnapshotTree(root);
  RecoveryService::Rollback(journal);
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, TolvarTest::SnapshotTree(root)), "");

  // A folder added where none was (no backup, staged folder gone) is removed.
  fs::remove(root / "staged-folder");
  RecoveryService::Rollback(journal);
  EXPECT_FALSE(fs::exists(root / "folder"));
  EXPECT_TRUE(fs::exists(root / "target"));
}

// Rollback never moves a backup folder over something that appeared at the
// target meanwhile; it fails and leaves both where they are.
TEST(RecoveryServiceStandaloneTest, FolderRestoreNeverOverwrites) {
  TempDir dir;
  const auto root = dir.Path();
  PutFile(root / "backup/old", "old", 0644);
  PutFile(root / "App.bundle", "a file, not the bundle", 0644);
  TransactionJournal journal;
  journal.Operations = {{TxnOpKind::ReplaceDirectory, (root / "App.bundle").string(), (root / "staged").string(),
                         (root / "backup").string(), std::nullopt, std::nullopt}};
  TolvarExpress::Fs::ScopedRetrySleeper no_waits([](std::chrono::milliseconds) {});
  EXPECT_THROW(RecoveryService::Rollback(journal), TolvarExpress::Core::IOException);
  EXPECT_EQ(ReadFileText(root / "App.bundle"), "a file, not the bundle");
  EXPECT_EQ(ReadFileText(root / "backup/old"), "old");
}

}  // namespace

namespace {

// Rolling back removes the folders the journal records as its commit's (once
// they are empty) and no other: the application's own empty folder that got
// an added file stays with its mode, and so does every folder when the
// journal holds no record (one written before the record existed: nothing
// tells the commit's empty folders from the application's). The install root
// itself always stays.
TEST(RecoveryServiceStandaloneTest, RollbackRemovesOnlyTheFoldersItsCommitMade) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "a journal without the record");
    TempDir dir;
    const fs::path root = dir / "root";
    auto paths = PathsFor(root);
    PutFile(root / "app/keep.txt", "kept", 0644);
    PutFile(root / "app/gone/old.txt", "old", 0644);
    fs::create_directories(root / "app/logs");
    fs::permissions(root / "app/logs", static_cast<fs::perms>(0750), fs::perm_options::replace);
    StateStore(paths).Write(StateOf(1));
    const auto before = SnapshotTree(root, {ControlFolderOf(root)});

    // The commit got through all its operations: files added in new folders
    // (one a new package root), beside a kept file and in the application's
    // empty folder, and the only file of a folder deleted.
    T::TransactionJournal journal;
    journal.Id = "t";
    journal.TargetReleaseSeq = 2;
    journal.TargetReleaseId = "r2";
    auto add = [&](const char* relative, const std::string& staged) {
      PutFile(root / relative, "new", 0644);
      return T::TxnOp{T::TxnOpKind::AddFile,
                      (root / relative).string(),
                      paths.TxnStagedDir("t") + "/" + staged,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt};
    };
    fs::create_directories(paths.TxnStagedDir("t"));
    journal.Operations.push_back(add("app/new/deep/a.txt", "0"));
    journal.Operations.push_back(add("plugins/p/b.txt", "1"));
    journal.Operations.push_back(add("app/c.txt", "2"));
    journal.Operations.push_back(add("app/logs/d.txt", "3"));
    PutFile(paths.TxnBackupDir("t") + "/4", "old", 0644);
    fs::remove(root / "app/gone/old.txt");
    journal.Operations.push_back(T::TxnOp{T::TxnOpKind::DeleteFile, (root / "app/gone/old.txt").string(),
                                          std::nullopt, paths.TxnBackupDir("t") + "/4", std::nullopt,
                                          std::nullopt});
    const std::vector<std::string> made = {"app/new", "app/new/deep", "plugins", "plugins/p"};
    if (recorded) {
      journal.CreatedFolders.emplace();
      for (const auto& folder : made) journal.CreatedFolders->push_back((root / folder).string());
    }
    Journals::Write(paths.TxnJournalFile("t"), journal);

    EXPECT_EQ(RecoveryService(paths, StateStore(paths)).RecoverPending(), (RecoveryReport{0, 1, 0}));
    auto after = SnapshotTree(root, {ControlFolderOf(root)});
    if (!recorded)
      for (const auto& folder : made) {
        EXPECT_EQ(after[folder].Type, TreeEntry::Kind::Folder) << folder;
        after.erase(folder);
      }
    EXPECT_EQ(DescribeTreeDifferences(before, after), "");
  }
}

// Without an install root, rollback leaves folders alone (as callers that
// know no root expect).
TEST(RecoveryServiceStandaloneTest, RollbackWithoutARootLeavesFoldersAlone) {
  TempDir dir;
  const fs::path root = dir / "root";
  PutFile(root / "x/y.txt", "new", 0644);
  T::TransactionJournal bare;
  bare.Operations.push_back(T::TxnOp{T::TxnOpKind::AddFile, (root / "x/y.txt").string(), (dir / "gone").string(),
                                     std::nullopt, std::nullopt, std::nullopt});
  bare.CreatedFolders = std::vector<std::string>{(root / "x").string()};
  RecoveryService::Rollback(bare);
  EXPECT_TRUE(fs::is_directory(root / "x"));
  EXPECT_FALSE(fs::exists(root / "x/y.txt"));
}

// A rollback never reaches through a folder that was replaced by a link to a
// folder outside the install root after the crash: an added file there is
// not the commit's to delete, and a backup is not moved out through it (the
// recovery fails, naming the link, and keeps the transaction until the link
// is gone). The outside folder stays as it was.
TEST(RecoveryServiceStandaloneTest, RollbackNeverReachesThroughALinkedFolder) {
  TempDir dir;
  const fs::path root = dir / "root";
  auto paths = PathsFor(root);
  StateStore(paths).Write(StateOf(1));
  PutFile(root / "app/data/added.txt", "added", 0644);
  PutFile(paths.TxnBackupDir("t") + "/0", "replaced", 0644);
  fs::create_directories(paths.TxnStagedDir("t"));
  T::TransactionJournal journal;
  journal.Id = "t";
  journal.TargetReleaseSeq = 2;
  journal.TargetReleaseId = "r2";
  journal.Operations = {
      T::TxnOp{T::TxnOpKind::ReplaceFile, (root / "app/data/conf.txt").string(), paths.TxnStagedDir("t") + "/0",
               paths.TxnBackupDir("t") + "/0", std::nullopt, std::nullopt},
      T::TxnOp{T::TxnOpKind::AddFile, (root / "app/data/added.txt").string(), paths.TxnStagedDir("t") + "/1",
               std::nullopt, std::nullopt, std::nullopt},
  };
  Journals::Write(paths.TxnJournalFile("t"), journal);

  const fs::path outside = dir / "outside";
  fs::rename(root / "app/data", outside);
  PutFile(outside / "conf.txt", "outside conf", 0444);
  fs::create_directory_symlink(outside, root / "app/data");
  const auto outside_before = SnapshotTree(outside);

  TolvarExpress::Fs::ScopedRetrySleeper no_waits([](std::chrono::milliseconds) {});
  EXPECT_THROW(RecoveryService(paths, StateStore(paths)).RecoverPending(), TolvarExpress::Core::IOException);
  EXPECT_EQ(DescribeTreeDifferences(outside_before, SnapshotTree(outside)), "");
  EXPECT_EQ(ReadFileText(paths.TxnBackupDir("t") + "/0"), "replaced");

  fs::remove(root / "app/data");
  EXPECT_EQ(RecoveryService(paths, StateStore(paths)).RecoverPending(), (RecoveryReport{0, 1, 0}));
  EXPECT_EQ(ReadFileText(root / "app/data/conf.txt"), "replaced");
  EXPECT_EQ(DescribeTreeDifferences(outside_before, SnapshotTree(outside)), "");
}

// A transaction that only records a new state (no file operation) is
// recovered like any other: completed past its commit point, else discarded
// by a rollback that has nothing to undo.
TEST(RecoveryServiceStandaloneTest, AJournalWithoutOperationsIsRecovered) {
  for (int state_release : {1, 2}) {
    TempDir dir;
    auto paths = PathsFor(dir.Path());
    InstallRelease1(dir.Path());
    const auto before = SnapshotTree(dir.Path(), {ControlFolderOf(dir.Path())});
    T::TransactionJournal journal;
    journal.Id = "t";
    journal.TargetReleaseSeq = 2;
    journal.TargetReleaseId = "r2";
    journal.NewState = StateOf(2);
    fs::create_directories(paths.TxnDir("t"));
    Journals::Write(paths.TxnJournalFile("t"), journal);
    if (state_release == 2) StateStore(paths).Write(StateOf(2));

    const RecoveryReport report = RecoveryService(paths, StateStore(paths)).RecoverPending();
    EXPECT_EQ(report, state_release == 2 ? (RecoveryReport{1, 0, 0}) : (RecoveryReport{0, 1, 0}));
    EXPECT_EQ(StateStore(paths).Read().ReleaseSeq, state_release);
    EXPECT_EQ(DescribeTreeDifferences(before, SnapshotTree(dir.Path(), {ControlFolderOf(dir.Path())})), "");
    EXPECT_FALSE(fs::exists(paths.TxnDir("t")));
  }
}

}  // namespace
