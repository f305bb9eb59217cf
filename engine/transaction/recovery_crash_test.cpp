// Interrupted commits, end to end: an installation at release 1, a transaction
// with one operation of each kind taking it to release 2, a crash at every
// point of the commit, then recovery. Whatever the crash point, the files end
// up exactly those of release 1 or exactly those of release 2 (whole trees:
// paths, bytes, modes, links), the install state agrees with them, and a
// second recovery finds nothing to do.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transaction/journals.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/transaction/txn_test_fixture.hpp"
#include "test-support/tree_snapshot.hpp"

extern char** environ;

namespace {

using namespace TolvarTest;
using namespace TolvarTest::Txn;
using TolvarExpress::Transaction::CrashPointJournalWritten;
using TolvarExpress::Transaction::CrashPointOpApplied;
using TolvarExpress::Transaction::CrashPointOpsApplied;
using TolvarExpress::Transaction::CrashPointStateWritten;
using TolvarExpress::Transaction::Journals;
using TolvarExpress::Transaction::RecoveryReport;
using TolvarExpress::Transaction::RecoveryService;
using TolvarExpress::Transaction::TransactionRunner;
using TolvarExpress::Transaction::TxnStatus;

struct CrashCase {
  std::string crash_at;  // a crash-point label, "stage-only" or "none"
  int release_after;
  RecoveryReport report;
};

std::string OpLabel(const fs::path& root, const char* relative) {
  return std::string(CrashPointOpApplied) + (fs::path(PathsFor(root).Root()) / relative).string();
}

// Every point where the commit can stop, in commit order, with what recovery must make of it.
std::vector<CrashCase> CommitCrashPoints(const fs::path& root) {
  return {
      {std::string(CrashPointJournalWritten), 1, {0, 1, 0}},
      {OpLabel(root, "app/bin/tool"), 1, {0, 1, 0}},
      {OpLabel(root, "app/data/new.txt"), 1, {0, 1, 0}},
      {OpLabel(root, "app/data/old.txt"), 1, {0, 1, 0}},
      {OpLabel(root, "App.bundle"), 1, {0, 1, 0}},
      {std::string(CrashPointOpsApplied), 1, {0, 1, 0}},
      {std::string(CrashPointStateWritten), 2, {1, 0, 0}},
  };
}

RecoveryReport Recover(const fs::path& root) {
  auto paths = PathsFor(root);
  return RecoveryService(paths, StateStore(paths)).RecoverPending();
}

void ExpectRelease(const fs::path& root, int release) {
  TempDir reference;
  BuildReleaseTree(reference.Path(), release);
  EXPECT_EQ(DescribeTreeDifferences(SnapshotTree(reference.Path()), SnapshotTree(root, {ControlFolderOf(root)})),
            "")
      << "expected the files of release " << release;
  auto paths = PathsFor(root);
  auto state = StateStore(paths).Read();
  EXPECT_EQ(state.ReleaseSeq, release);
  EXPECT_EQ(state.ReleaseId, "r" + std::to_string(release));
  EXPECT_TRUE(fs::is_empty(paths.JournalDir())) << "transaction folders left behind";
}

// Runs the crash helper and returns its wait status.
int RunHelper(const fs::path& root, const std::string& crash_at) {
  std::string program = std::string(TOLVAR_TESTHELPER_DIR) + "/txn_crash_testhelper";
  std::string root_text = root.string();
  std::vector<char*> argv = {program.data(), root_text.data(), const_cast<char*>(crash_at.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + program);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

struct SimulatedCrash : std::runtime_error {
  SimulatedCrash() : std::runtime_error("simulated crash") {}
};

// Installs release 1 under root and commits the release-2 transaction with a
// hook that fails at crash_at; returns the transaction's journal.
T::TransactionJournal CommitStoppedAt(const fs::path& root, const std::string& crash_at) {
  InstallRelease1(root);
  auto journal = StageRelease2(root);
  auto paths = PathsFor(root);
  TransactionRunner runner(paths, StateStore(paths));
  runner.CrashHook = [&](const std::string& label) {
    if (label == crash_at) throw SimulatedCrash();
  };
  EXPECT_THROW(runner.Commit(journal), SimulatedCrash);
  return journal;
}

// The commit's crash points plus a run killed after staging and one not killed.
std::vector<CrashCase> ProcessCrashCases(const fs::path& root) {
  std::vector<CrashCase> cases = {{"stage-only", 1, {0, 0, 1}}};
  for (auto& c : CommitCrashPoints(root)) cases.push_back(c);
  cases.push_back({"none", 2, {0, 0, 0}});
  return cases;
}

TEST(RecoveryCrashTest, ProcessKilledAtEveryPointEndsAtOneReleaseOrTheOther) {
  const std::size_t count = ProcessCrashCases("/").size();
  for (std::size_t index = 0; index < count; ++index) {
    TempDir dir;
    const fs::path root = dir.Path();
    const CrashCase c = ProcessCrashCases(root)[index];
    SCOPED_TRACE("killed at " + c.crash_at);
    InstallRelease1(root);

    int status = RunHelper(root, c.crash_at);
    if (c.crash_at == "none") {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "helper was not killed, status " << status;
    }

    EXPECT_EQ(Recover(root), c.report);
    ExpectRelease(root, c.release_after);
    EXPECT_EQ(Recover(root), (RecoveryReport{0, 0, 0}));
  }
}

// Finer than the crash points: killed right after each single rename, link or
// unlink of the whole commit, so also between the two moves of an operation,
// inside the journal and state writes and during the final clean-up.
TEST(RecoveryCrashTest, ProcessKilledAfterEveryDiskStepEndsAtOneReleaseOrTheOther) {
  long steps = 0;
  {
    TempDir dir;
    InstallRelease1(dir.Path());
    std::string command =
        std::string(TOLVAR_TESTHELPER_DIR) + "/txn_crash_testhelper '" + dir.Path().string() + "' none";
    FILE* output = ::popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(std::fscanf(output, "steps=%ld", &steps), 1);
    ASSERT_EQ(::pclose(output), 0);
    ExpectRelease(dir.Path(), 2);
  }
  ASSERT_GT(steps, 8) << "two moves per operation at least";

  int first_release2 = 0;
  std::map<std::string, int> outcomes;
  for (long step = 1; step <= steps; ++step) {
    SCOPED_TRACE("killed after step " + std::to_string(step) + " of " + std::to_string(steps));
    TempDir dir;
    const fs::path root = dir.Path();
    InstallRelease1(root);
    int status = RunHelper(root, "after-step:" + std::to_string(step));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const RecoveryReport report = Recover(root);
    const auto release = static_cast<int>(StateStore(PathsFor(root)).Read().ReleaseSeq);
    ASSERT_TRUE(release == 1 || release == 2);
    ExpectRelease(root, release);
    // Rolled back or discarded (cut short inside the first journal write) at
    // release 1; completed or discarded (journal already deleted) at release 2.
    const bool expected_report = release == 1 ? report == RecoveryReport{0, 1, 0} || report == RecoveryReport{0, 0, 1}
                                              : report == RecoveryReport{1, 0, 0} || report == RecoveryReport{0, 0, 1};
    EXPECT_TRUE(expected_report) << report.Completed << "/" << report.RolledBack << "/" << report.Discarded;
    EXPECT_EQ(Recover(root), (RecoveryReport{0, 0, 0}));
    if (release == 2 && first_release2 == 0) first_release2 = static_cast<int>(step);
    EXPECT_TRUE(release == 2 || first_release2 == 0) << "release 1 again after the commit point";
    outcomes["release " + std::to_string(release) + " " + std::to_string(report.Completed) + "/" +
             std::to_string(report.RolledBack) + "/" + std::to_string(report.Discarded)]++;
  }
  std::string summary;
  for (const auto& [outcome, count] : outcomes) summary += outcome + ": " + std::to_string(count) + "; ";
  RecordProperty("outcomes", summary);
  std::printf("disk steps %ld, outcomes (completed/rolled back/discarded): %s\n", steps, summary.c_str());
}

TEST(RecoveryCrashTest, HookFailingAtEveryPointEndsAtOneReleaseOrTheOther) {
  const std::size_t count = CommitCrashPoints("/").size();
  for (std::size_t index = 0; index < count; ++index) {
    TempDir scratch;
    fs::path root = scratch.Path();
    const CrashCase c = CommitCrashPoints(root)[index];
    SCOPED_TRACE("failing at " + c.crash_at);
    InstallRelease1(root);
    auto journal = StageRelease2(root);
    auto paths = PathsFor(root);
    TransactionRunner runner(paths, StateStore(paths));
    std::vector<std::string> seen;
    TxnStatus on_disk = TxnStatus::Pending;
    runner.CrashHook = [&](const std::string& label) {
      seen.push_back(label);
      if (label == c.crash_at) {
        on_disk = Journals::Read(paths.TxnJournalFile(journal.Id)).Status;
        throw SimulatedCrash();
      }
    };
    EXPECT_THROW(runner.Commit(journal), SimulatedCrash);
    EXPECT_EQ(seen.back(), c.crash_at);
    EXPECT_EQ(seen.size(), index + 1) << "the hook runs at each point in commit order";
    EXPECT_EQ(on_disk, TxnStatus::Applying) << "the journal is on disk before anything moves";
    if (c.crash_at == CrashPointOpsApplied) {
      // Every target changed, the state still old: recovery must undo all of it.
      TempDir release2;
      BuildReleaseTree(release2.Path(), 2);
      EXPECT_EQ(DescribeTreeDifferences(SnapshotTree(release2.Path()), SnapshotTree(root, {ControlFolderOf(root)})),
                "");
      EXPECT_EQ(StateStore(paths).Read().ReleaseSeq, 1);
    }

    EXPECT_EQ(Recover(root), c.report);
    ExpectRelease(root, c.release_after);
    EXPECT_EQ(Recover(root), (RecoveryReport{0, 0, 0}));
  }
}

// A rollback that was itself interrupted after undoing the last few
// operations (undo runs last to first) is completed by the next recovery.
TEST(RecoveryCrashTest, InterruptedRollbackIsCompletedByTheNextRecovery) {
  const auto points = CommitCrashPoints("/");
  for (std::size_t index = 0; index < points.size(); ++index) {
    if (points[index].release_after != 1) continue;
    for (std::size_t undone = 0; undone <= 4; ++undone) {
      TempDir scratch;
      fs::path root = scratch.Path();
      const std::string crash_at = CommitCrashPoints(root)[index].crash_at;
      SCOPED_TRACE("failing at " + crash_at + ", rollback stopped after " + std::to_string(undone) + " undo steps");
      auto journal = CommitStoppedAt(root, crash_at);

      auto partial = journal;
      partial.Operations.erase(partial.Operations.begin(),
                               partial.Operations.end() - static_cast<std::ptrdiff_t>(undone));
      RecoveryService::Rollback(partial);
      if (undone == 4) RecoveryService::Rollback(journal);  // a whole rollback, then all of it once more

      EXPECT_EQ(Recover(root), (RecoveryReport{0, 1, 0}));
      ExpectRelease(root, 1);
    }
  }
}

// Stopped inside the folder's undo step: the new folder already out of the
// way (deleted, or moved back to where it was staged), the old one not yet
// moved back.
TEST(RecoveryCrashTest, FolderUndoStoppedBetweenItsTwoStepsIsCompleted) {
  for (bool moved_back : {false, true}) {
    SCOPED_TRACE(moved_back ? "new folder moved back to staging" : "new folder deleted");
    TempDir scratch;
    fs::path root = scratch.Path();
    InstallRelease1(root);
    auto journal = StageRelease2(root);
    auto paths = PathsFor(root);
    TransactionRunner runner(paths, StateStore(paths));
    runner.CrashHook = [&](const std::string& label) {
      if (label == CrashPointOpsApplied) throw SimulatedCrash();
    };
    EXPECT_THROW(runner.Commit(journal), SimulatedCrash);
    const auto& folder_op = journal.Operations.back();
    if (moved_back)
      fs::rename(folder_op.TargetPath, *folder_op.StagedPath);
    else
      fs::remove_all(folder_op.TargetPath);

    EXPECT_EQ(Recover(root), (RecoveryReport{0, 1, 0}));
    ExpectRelease(root, 1);
  }
}

// The helper run in one of its tracing modes: its output lines.
std::vector<std::string> TraceOf(const fs::path& root, const char* mode) {
  std::string command = std::string(TOLVAR_TESTHELPER_DIR) + "/txn_crash_testhelper '" + root.string() + "' " + mode;
  std::vector<std::string> trace;
  FILE* output = ::popen(command.c_str(), "r");
  if (output == nullptr) throw std::runtime_error("cannot start " + command);
  char line[8192];
  while (std::fgets(line, sizeof line, output) != nullptr) trace.emplace_back(line, std::strcspn(line, "\n"));
  EXPECT_EQ(::pclose(output), 0) << command;
  return trace;
}

// A staged folder is filled by whoever prepared it (an archive tool, say),
// which need not have flushed the files it wrote. Once the folder is moved in
// and the state stored, a power loss must not leave it with empty files: its
// contents are flushed before it becomes the target.
TEST(RecoveryCrashTest, StagedFolderContentsAreOnTheDiskBeforeTheFolderMovesIn) {
  TempDir scratch;
  const fs::path root = scratch.Path();
  InstallRelease1(root);
  const auto trace = TraceOf(root, "commit-trace");
  ExpectRelease(root, 2);

  const std::string target = (fs::path(PathsFor(root).Root()) / "App.bundle").string();
  auto moved_in = std::find_if(trace.begin(), trace.end(), [&](const std::string& step) {
    return step.rfind("rename ", 0) == 0 && step.size() > target.size() &&
           step.compare(step.size() - target.size() - 1, std::string::npos, " " + target) == 0;
  });
  ASSERT_NE(moved_in, trace.end()) << ::testing::PrintToString(trace);
  const bool whole_file_system_flushed = std::any_of(
      trace.begin(), moved_in, [](const std::string& step) { return step.rfind("syncfs ", 0) == 0; });
  if (whole_file_system_flushed) return;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string name = "/" + fs::relative(entry.path(), target).string();
    EXPECT_TRUE(std::any_of(trace.begin(), moved_in, [&](const std::string& step) {
      return step.rfind("fsync ", 0) == 0 && step.size() > name.size() &&
             step.compare(step.size() - name.size(), name.size(), name) == 0;
    })) << "not flushed before the folder moved in: " << name;
  }
}

// What a power loss right after recovery may keep: a folder's changes are
// only sure to be on the disk once that folder was flushed. Recovery removes
// the journal (and with it the record of what to undo) last, so every undo
// step on an installed path must be flushed before that.
TEST(RecoveryCrashTest, EveryUndoStepIsOnTheDiskBeforeTheJournalGoes) {
  TempDir scratch;
  const fs::path root = scratch.Path();
  auto journal = CommitStoppedAt(root, std::string(CrashPointOpsApplied));

  const auto trace = TraceOf(root, "recover-trace");
  ExpectRelease(root, 1);

  const std::string journal_suffix = "/" + std::string(InstallPaths::JournalFileName);
  auto journal_gone = std::find_if(trace.begin(), trace.end(), [&](const std::string& step) {
    return step.rfind("unlink ", 0) == 0 && step.size() > journal_suffix.size() &&
           step.compare(step.size() - journal_suffix.size(), journal_suffix.size(), journal_suffix) == 0;
  });
  ASSERT_NE(journal_gone, trace.end());
  for (const auto& op : journal.Operations) {
    SCOPED_TRACE(op.TargetPath);
    const std::string& target = op.TargetPath;  // steps name it as the journal does
    const std::string parent = fs::canonical(fs::path(target).parent_path()).string();  // flushes name it by fd
    auto touches = [&](const std::string& step) {
      std::string words = step.substr(step.find(' ') + 1) + " ";
      return words.find(target + " ") != std::string::npos;
    };
    auto last_change = std::find_if(std::make_reverse_iterator(journal_gone), trace.rend(), touches);
    ASSERT_NE(last_change, trace.rend()) << "the undo step of every operation is in the trace";
    EXPECT_NE(std::find(last_change.base(), journal_gone, "fsync " + parent), journal_gone)
        << "no flush of " << parent << " between '" << *last_change << "' and the journal's removal";
  }
}

}  // namespace
