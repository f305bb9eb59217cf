// The steps of a commit after its commit point: once the new install state
// is stored, the update is installed whatever those steps meet.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/transaction/journals.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/transaction/txn_test_fixture.hpp"
#include "test-support/tree_snapshot.hpp"

namespace {

using namespace TolvarTest;
using namespace TolvarTest::Txn;
using namespace TolvarExpress::Transaction;
using TolvarExpress::Core::CapturingLogger;
using TolvarExpress::Core::LogLevel;

void ExpectRelease(const fs::path& root, int release) {
  TempDir reference;
  BuildReleaseTree(reference.Path(), release);
  EXPECT_EQ(DescribeTreeDifferences(SnapshotTree(reference.Path()), SnapshotTree(root, {ControlFolderOf(root)})), "")
      << "expected the files of release " << release;
}

// The journal's Committed write and the folder's deletion fail (as on a full
// disk) after the state records release 2: the commit returns normally with
// release 2 installed, logs each failed step, and the next recovery counts
// what is left as completed without undoing anything.
TEST(TransactionRunnerFinishTest, FailuresAfterTheCommitPointAreLoggedAndLeftForRecovery) {
  struct Case {
    const char* name;
    std::vector<std::string_view> failing;  // the steps the finish hook fails
    bool fail_journal_on_disk;               // the journal's write fails for real
    bool folder_left;
  };
  const std::vector<Case> cases = {
      {"journal write fails", {FinishStepJournalCommitted}, false, false},
      {"folder deletion fails", {FinishStepFolderDeleted}, false, true},
      {"both fail", {FinishStepJournalCommitted, FinishStepFolderDeleted}, false, true},
      // A folder where the journal's temporary file goes: the write itself
      // fails (no hook), as any disk failure would.
      {"journal write fails on disk", {}, true, false},
      {"journal write fails on disk and the folder stays", {FinishStepFolderDeleted}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.Path();
    InstallRelease1(root);
    auto journal = StageRelease2(root);
    auto paths = PathsFor(root);
    const std::string journal_path = paths.TxnJournalFile(journal.Id);
    auto log = std::make_shared<CapturingLogger>();
    TransactionRunner runner(paths, StateStore(paths), log);
    std::vector<std::string> hooked;
    runner.CrashHook = [&](const std::string& label) {
      if (c.fail_journal_on_disk && label == CrashPointStateWritten)
        fs::create_directories(journal_path + std::string(JournalTempSuffix) + "/in-the-way");
    };
    runner.FinishHook = [&](const std::string& label) {
      hooked.push_back(label);
      for (auto step : c.failing)
        if (label == step) throw TolvarExpress::Core::IOException("write: No space left on device");
    };

    EXPECT_NO_THROW(runner.Commit(journal));
    EXPECT_EQ(hooked, (std::vector<std::string>{std::string(FinishStepJournalCommitted),
                                                std::string(FinishStepFolderDeleted)}));
    EXPECT_EQ(StateStore(paths).Read(), StateOf(2));
    ExpectRelease(root, 2);
    EXPECT_EQ(fs::exists(paths.TxnDir(journal.Id)), c.folder_left);
    std::size_t warnings = 0;
    for (const auto& entry : log->Entries()) {
      EXPECT_EQ(entry.Level, LogLevel::Warning);
      EXPECT_EQ(entry.Template, FinishStepFailedWarning);
      EXPECT_NE(entry.Rendered.find(journal.Id), std::string::npos);
      EXPECT_TRUE(entry.Error);
      ++warnings;
    }
    EXPECT_EQ(warnings, c.failing.size() + (c.fail_journal_on_disk ? 1u : 0u));

    const RecoveryReport report = RecoveryService(paths, StateStore(paths)).RecoverPending();
    EXPECT_EQ(report, (RecoveryReport{c.folder_left ? 1 : 0, 0, 0}));
    EXPECT_EQ(StateStore(paths).Read(), StateOf(2));
    ExpectRelease(root, 2);
    EXPECT_TRUE(fs::is_empty(paths.JournalDir()));
  }
}

}  // namespace
