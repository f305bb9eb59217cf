// Releases that change the shape of the install tree, killed for real
// (SIGKILL in a helper process): a file that becomes a folder and back,
// folders a release empties, a folder linked outside the root, files put into
// the application's own empty folders beside folders the commit makes, a move
// between file systems cut short. After recovery the tree is exactly the old
// release or exactly the new one (paths, bytes, modes, folders, links; the
// folders that stood before stay in both), the install state agrees, nothing
// outside the root changed, and the next run installs the new release
// exactly.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/manifests/tolvar_json.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/update/update_engine.hpp"
#include "engine/update/update_test_fixture.hpp"
#include "test-support/cross_device_rename.hpp"
#include "test-support/program_run.hpp"

namespace {

using namespace TolvarExpress;
using namespace TolvarExpress::Engine;
using TolvarTest::TempDir;
using TolvarTest::TreeSnapshot;
using TolvarTest::Update::FakeContentSource;
namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

enum class Ended { Killed, Completed, Failed };

struct ShapeCase {
  const char* name;
  Files old_files, new_files;
  // Replaces the installed folder x/data by a link to a folder outside the
  // root (holding what was installed there) before the new release runs.
  bool link_data = false;
  // Empty folders the application makes under x (with their modes) after the
  // old release is installed.
  std::vector<std::pair<std::string, unsigned>> app_folders = {};
};

std::vector<ShapeCase> Cases() {
  const std::string big = TolvarTest::PatternBytes(3000, 31);
  return {
      {"a file is replaced",
       {{"data/big", big}, {"keep", "k"}},
       {{"data/big", TolvarTest::PatternBytes(3000, 32)}, {"keep", "k"}}},
      {"a file becomes a folder",
       {{"data", "a file"}, {"keep", "k"}},
       {{"data/file", big}, {"data/deep/er", "deeper"}, {"keep", "k"}}},
      {"a folder becomes a file",
       {{"data/a.txt", big}, {"data/sub/b.txt", "b"}, {"keep", "k"}},
       {{"data", "a file"}, {"keep", "k"}}},
      {"the folders a release empties stay",
       {{"docs/readme", big}, {"docs/sub/more", "m"}, {"keep", "k"}},
       {{"keep", "k"}},
       false,
       {{"docs/sub/mine", 0700}}},
      {"a folder linked outside the root",
       {{"data/conf.txt", "conf 1"}, {"data/old.txt", big}, {"data/keep.txt", "kept"}, {"top", "t"}},
       {{"data/conf.txt", "conf 2"}, {"data/keep.txt", "kept"}, {"top", "t"}},
       true},
      {"files go into the application's own folders",
       {{"keep", "k"}, {"z/last.txt", big}},
       {{"cache/thümbs 2/info.txt", big},
        {"keep", "k"},
        {"logs/README.txt", "r"},
        {"new/déep er/n.txt", "n"},
        {"z/last.txt", TolvarTest::PatternBytes(3000, 33)}},
       false,
       {{"logs", 0750}, {"cache", 0710}, {"cache/thümbs 2", 0700}}},
  };
}

// One install root with package "x" under target root "x": the old release
// installed (and, for a linked case, its data folder moved outside and
// linked), the new one published and written for the helper.
class ShapeFixture {
 public:
  explicit ShapeFixture(const ShapeCase& c) {
    old_release_ = Publish(c.old_files, 1);
    new_release_ = Publish(c.new_files, 2);
    TolvarTest::WriteFileText(release_json_, Manifests::TolvarJson::Serialize(new_release_));
    Run(old_release_);
    if (c.link_data) {
      fs::create_directories(outside_.parent_path());
      fs::rename(root_ / "x/data", outside_);
      fs::permissions(outside_ / "conf.txt", static_cast<fs::perms>(0444), fs::perm_options::replace);
      fs::create_directory_symlink(outside_, root_ / "x/data");
    }
    for (const auto& [folder, mode] : c.app_folders) {
      fs::create_directories(root_ / "x" / folder);
      fs::permissions(root_ / "x" / folder, static_cast<fs::perms>(mode), fs::perm_options::replace);
    }
    old_tree_ = Installed();
    new_tree_ = TolvarTest::Update::WithFoldersThatStay(
        TolvarTest::Update::PackagesTree({{"x", dir_ / "src2"}}), old_tree_);
    outside_before_ = Outside();
  }

  UpdateResult Run(const Manifests::ReleaseManifest& release) {
    UpdateEngine engine(paths_, source_, store_, Transaction::RecoveryService(paths_, store_));
    return engine.Update(release, std::nullopt, nullptr, {});
  }
  UpdateResult RunNew() { return Run(new_release_); }

  // Runs the helper on the root towards the new release; its output goes to output when given.
  Ended RunHelper(const std::string& mode, std::string* output = nullptr) {
    const auto run =
        TolvarTest::RunProgram(fs::path(TOLVAR_TESTHELPER_DIR) / "update_crash_testhelper",
                               {root_.string(), (dir_ / "content").string(), release_json_.string(), mode});
    if (output) *output = run.Output;
    if (run.ExitCode == 128 + SIGKILL) return Ended::Killed;
    return run.ExitCode == 0 ? Ended::Completed : Ended::Failed;
  }

  // Recovers the root and checks that it holds exactly one release and that
  // nothing outside it changed; returns which release (0: neither).
  int RecoverToOneRelease() {
    try {
      Transaction::RecoveryService(paths_, store_).RecoverPending();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "recovery failed: " << e.what();
      return 0;
    }
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(outside_before_, Outside()), "") << "outside the root";
    const TreeSnapshot installed = Installed();
    const std::int64_t recorded = store_.Read().ReleaseSeq;
    for (int release : {1, 2})
      if (installed == (release == 1 ? old_tree_ : new_tree_)) {
        EXPECT_EQ(recorded, release) << "the install state agrees with the files";
        EXPECT_FALSE(Transaction::RecoveryService(paths_, store_).RecoverPending().DidAnything());
        return release;
      }
    ADD_FAILURE() << "neither release; against release " << recorded << ":\n"
                  << TolvarTest::DescribeTreeDifferences(recorded == 2 ? new_tree_ : old_tree_, installed);
    return 0;
  }

  // After a recovery: the next run ends exactly at the new release.
  void ExpectTheNextRunInstallsTheNewRelease() {
    try {
      RunNew();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(new_tree_, Installed()), "");
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(outside_before_, Outside()), "") << "outside the root";
    EXPECT_EQ(store_.Read().ReleaseSeq, 2);
  }

  TreeSnapshot Installed() const { return TolvarTest::SnapshotTree(root_, {".tolvar"}); }
  TreeSnapshot Outside() const {
    return fs::exists(outside_) ? TolvarTest::SnapshotTree(outside_) : TreeSnapshot{};
  }

 private:
  Manifests::ReleaseManifest Publish(const Files& files, std::int64_t seq) {
    const fs::path folder = dir_ / ("src" + std::to_string(seq));
    for (const auto& [path, text] : files) TolvarTest::Update::PutFile(folder / path, text);
    const auto ref =
        TolvarTest::Update::PublishPackage(dir_ / "content", folder, "x", std::to_string(seq) + ".0.0", "x");
    return TolvarTest::Update::Release(seq, {ref});
  }

  TempDir dir_;
  const fs::path root_ = dir_ / "root";
  const fs::path outside_ = dir_ / "outside/data";
  const fs::path release_json_ = dir_ / "release2.json";
  std::shared_ptr<FakeContentSource> source_ = std::make_shared<FakeContentSource>(dir_ / "content");
  State::InstallPaths paths_{root_.string(), "Bootstrapper"};
  State::StateStore store_{paths_};
  Manifests::ReleaseManifest old_release_, new_release_;
  TreeSnapshot old_tree_, new_tree_, outside_before_;
};

// The helper's count of disk steps: of the whole run, and from the journal on.
std::pair<long, long> CountSteps(const ShapeCase& c) {
  ShapeFixture fixture(c);
  std::string output;
  EXPECT_EQ(fixture.RunHelper("count", &output), Ended::Completed) << output;
  long all = 0, commit = 0;
  EXPECT_EQ(std::sscanf(output.c_str(), "steps=%ld commit-steps=%ld", &all, &commit), 2) << output;
  return {all, commit};
}

// Killed right after every single disk step of the commit: between the moves
// that make way and the writes, inside the folder removals and creations,
// and during the state write and the clean-up.
TEST(TreeShapeCrashTest, AKillAfterAnyStepOfTheCommitEndsAtOneRelease) {
  for (const ShapeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const long commit_steps = CountSteps(c).second;
    ASSERT_GT(commit_steps, 4);
    int first_new = 0;
    for (long step = 1; step <= commit_steps; ++step) {
      SCOPED_TRACE("killed after commit step " + std::to_string(step) + " of " +
                   std::to_string(commit_steps));
      ShapeFixture fixture(c);
      ASSERT_EQ(fixture.RunHelper("commit-step:" + std::to_string(step)), Ended::Killed);
      const int release = fixture.RecoverToOneRelease();
      if (release == 2 && first_new == 0) first_new = static_cast<int>(step);
      EXPECT_TRUE(release == 2 || first_new == 0) << "the old release again after the commit point";
      fixture.ExpectTheNextRunInstallsTheNewRelease();
    }
    EXPECT_GT(first_new, 1) << "some kills land before the commit point";
  }
}

// Killed at moments drawn at random over the whole run (recovery, downloads,
// staging, the commit and its clean-up): the seed is printed, and
// TOLVAR_SHAPE_SEED replays one.
TEST(TreeShapeCrashTest, KillsAtRandomMomentsEndAtOneRelease) {
  const char* fixed = std::getenv("TOLVAR_SHAPE_SEED");
  const unsigned seed =
      fixed ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  std::printf("TOLVAR_SHAPE_SEED=%u\n", seed);
  std::mt19937 random(seed);
  for (const ShapeCase& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + ", TOLVAR_SHAPE_SEED=" + std::to_string(seed));
    const long all_steps = CountSteps(c).first;
    ASSERT_GT(all_steps, 4);
    for (int round = 0; round < 6; ++round) {
      const long step = std::uniform_int_distribution<long>(1, all_steps)(random);
      SCOPED_TRACE("killed after step " + std::to_string(step) + " of " + std::to_string(all_steps));
      ShapeFixture fixture(c);
      const Ended ended = fixture.RunHelper("step:" + std::to_string(step));
      ASSERT_TRUE(ended == Ended::Killed || ended == Ended::Completed);
      EXPECT_NE(fixture.RecoverToOneRelease(), 0);
      fixture.ExpectTheNextRunInstallsTheNewRelease();
    }
  }
}

// With the install tree on another file system than the control folder, a
// move into the tree copies into a temporary sibling first. Killed with that
// copy complete but not yet in place, the sibling is left in the tree;
// recovery removes it, and the next run (still across file systems) ends at
// exactly the new release.
TEST(TreeShapeCrashTest, AMoveBetweenFileSystemsCutShortLeavesNothingBehind) {
  for (const ShapeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (int copy : {1, 2}) {
      SCOPED_TRACE("killed at copy " + std::to_string(copy));
      ShapeFixture fixture(c);
      if (fixture.RunHelper("xdev-copy:" + std::to_string(copy)) != Ended::Killed) continue;  // fewer copies
      TolvarTest::CrossDeviceRenames cross_device;
      EXPECT_EQ(fixture.RecoverToOneRelease(), 1);
      fixture.ExpectTheNextRunInstallsTheNewRelease();
    }
  }
}

}  // namespace
