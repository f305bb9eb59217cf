// The monolith update stopped at every point where a crash can stop it, two
// ways: a real SIGKILL of a helper process, and the commit's crash hook
// raising in this process. Whatever the point, recovery leaves exactly bundle
// 1 or exactly bundle 2 with the install state that records it, no
// transaction folder, and a next run that ends at release 2.

#include <signal.h>

#include <gtest/gtest.h>

#include "engine/transaction/transaction_runner.hpp"
#include "engine/update/monolith_test_fixture.hpp"
#include "test-support/program_run.hpp"
#include "test-support/tree_snapshot.hpp"

namespace TolvarExpress::Engine {
namespace {

namespace fs = std::filesystem;
using namespace TolvarTest::Monolith;

struct CrashPoint {
  std::string point;
  int release_after;  // what recovery must leave
};

std::vector<CrashPoint> CrashPoints() {
  return {
      {"apply:1", 1},
      {"apply:2", 1},
      {std::string(Transaction::CrashPointJournalWritten), 1},
      {std::string(Transaction::CrashPointOpApplied), 1},
      {std::string(Transaction::CrashPointOpsApplied), 1},
      {std::string(Transaction::CrashPointStateWritten), 2},
      {"none", 2},
  };
}

TolvarTest::TreeSnapshot BundleTree(int release) {
  TolvarTest::TempDir dir;
  WriteFiles(dir.Path(), BundleFiles(release));
  return TolvarTest::SnapshotTree(dir / BundleName);
}

void ExpectExactly(const fs::path& dir, int release) {
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(BundleTree(release), TolvarTest::SnapshotTree(RootOf(dir) / BundleName)),
            "")
      << "expected bundle " << release;
  const auto state = StateStore(PathsFor(dir)).Read();
  EXPECT_EQ(state.ReleaseSeq, release);
  const auto* app = state.Packages.Find(MonolithPackageName);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->ManifestHash, release == 2 ? ArchiveHash() : std::string(OldArchiveHash));
  const fs::path journal = PathsFor(dir).JournalDir();
  EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal));
}

void RecoverAndCheck(const fs::path& dir, const CrashPoint& c) {
  auto paths = PathsFor(dir);
  Transaction::RecoveryService(paths, StateStore(paths)).RecoverPending();
  ExpectExactly(dir, c.release_after);
  // The next run finishes the update (or finds it done).
  const auto outcome = InstallerFor(dir, Bundle2Extractor()).Update(Release2(), std::nullopt, nullptr, {});
  EXPECT_EQ(outcome, c.release_after == 2 ? UpdateOutcome::NoChange : UpdateOutcome::Updated);
  ExpectExactly(dir, 2);
}

TEST(MonolithCrashTest, KilledProcessRecoversToExactlyOneBundle) {
  const fs::path helper = fs::path(TOLVAR_TESTHELPER_DIR) / "monolith_crash_testhelper";
  for (const auto& c : CrashPoints()) {
    SCOPED_TRACE(c.point);
    TolvarTest::TempDir dir;
    BuildFixture(dir.Path());
    const auto run = TolvarTest::RunProgram(helper, {dir.Path().string(), c.point});
    EXPECT_EQ(run.ExitCode, c.point == "none" ? 0 : 128 + SIGKILL) << run.Output;
    RecoverAndCheck(dir.Path(), c);
  }
}

TEST(MonolithCrashTest, CommitStoppedByTheCrashHookRecoversToExactlyOneBundle) {
  for (const auto& c : CrashPoints()) {
    if (c.point == "none" || c.point.rfind("apply:", 0) == 0) continue;  // commit points only
    SCOPED_TRACE(c.point);
    TolvarTest::TempDir dir;
    BuildFixture(dir.Path());
    UpdateSeams seams;
    seams.CommitCrashHook = [&](const std::string& label) {
      if (label.rfind(c.point, 0) == 0) throw std::runtime_error("crash at " + label);
    };
    auto installer = InstallerFor(dir.Path(), Bundle2Extractor(), nullptr, std::move(seams));
    EXPECT_THROW(installer.Update(Release2(), std::nullopt, nullptr, {}), std::runtime_error);
    RecoverAndCheck(dir.Path(), c);
  }
}

}  // namespace
}  // namespace TolvarExpress::Engine
