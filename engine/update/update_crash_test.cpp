// Package updates killed for real (SIGKILL in a helper process) at every
// point of the commit, after every operation, and in the middle of the chunk
// prefetch. After recovery the installed tree is exactly release 1 or exactly
// release 2 (paths, bytes, modes, empty folders included) and the install
// state agrees; a prefetch cut short costs the next run only the chunks that
// were still missing.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/manifests/tolvar_json.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/update/update_engine.hpp"
#include "engine/update/update_test_fixture.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the helper inherits
// the test's environment.
extern char** environ;

namespace {

using namespace TolvarExpress;
using namespace TolvarExpress::Engine;
using TolvarTest::TempDir;
using TolvarTest::Update::FakeContentSource;
using TolvarTest::Update::Published;
namespace fs = std::filesystem;

// Killed means SIGKILL only. Another signal, a non-zero exit code or a failed spawn counts as
// Failed, so a helper that crashes by itself can't pass for a planned kill.
enum class Ended { Killed, Completed, Failed };

class UpdateCrashTest : public ::testing::Test {
 protected:
  // Built once for the suite, before the first fixture object exists: the constructor and the
  // source member already dereference it.
  static void SetUpTestSuite() { published = new Published(); }
  static void TearDownTestSuite() {
    delete published;
    published = nullptr;
  }
  static Published* published;

  // The helper is a separate process and gets release 2 as a file; each test then starts with
  // release 1 installed.
  UpdateCrashTest() {
    TolvarTest::WriteFileText(dir / "release2.json", Manifests::TolvarJson::Serialize(published->Release2()));
    Reinstall();
  }

  // A fresh install root at release 1.
  void Reinstall() {
    // Removes the control folder .tolvar along with the files, so no journal, state or cached
    // chunk of an earlier round survives.
    fs::remove_all(root);
    Update(published->Release1());
  }

  // Builds a new engine for each run, as a restarted program would; what carries over lies in the
  // source, the store and on disk.
  UpdateResult Update(const Manifests::ReleaseManifest& release) {
    UpdateEngine engine(paths, source, store, Transaction::RecoveryService(paths, store));
    return engine.Update(release, std::nullopt, nullptr, {});
  }

  Ended RunHelper(const std::string& mode) {
    const std::string helper = std::string(TOLVAR_TESTHELPER_DIR) + "/update_crash_testhelper";
    std::vector<std::string> args = {helper, root.string(), published->content.string(),
                                     (dir / "release2.json").string(), mode};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn; the null entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return Ended::Failed;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ended::Killed;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ended::Completed : Ended::Failed;
  }

  // Recovers the root and checks that it holds exactly one release; returns which.
  int RecoverToOneRelease() {
    Transaction::RecoveryService(paths, store).RecoverPending();
    const auto installed = TolvarTest::SnapshotTree(root, {".tolvar"});
    const std::int64_t recorded = store.Read().ReleaseSeq;
    for (int release : {1, 2})
      if (installed == published->Tree(release)) {
        EXPECT_EQ(recorded, release) << "the install state agrees with the files";
        // A second recovery must find nothing to do, which shows that the first one finished its
        // work.
        EXPECT_FALSE(Transaction::RecoveryService(paths, store).RecoverPending().DidAnything());
        return release;
      }
    ADD_FAILURE() << "neither release; against release " << recorded << ":\n"
                  << TolvarTest::DescribeTreeDifferences(published->Tree(static_cast<int>(recorded)), installed);
    // No test expects release 0, so the caller's comparison fails as well.
    return 0;
  }

  // Members are initialized in this order: root needs dir, paths needs root, and store needs
  // paths.
  TempDir dir;
  const fs::path root = dir / "root";
  std::shared_ptr<FakeContentSource> source = std::make_shared<FakeContentSource>(published->content);
  State::InstallPaths paths{root.string(), "Bootstrapper"};
  State::StateStore store{paths};
};

Published* UpdateCrashTest::published = nullptr;

TEST_F(UpdateCrashTest, EveryCrashPointOfTheCommitRecoversToOneWholeRelease) {
  struct Case {
    std::string mode;
    int release;
  };
  // The expected release changes once the state is written: a kill before that rolls back to
  // release 1, a kill after it keeps release 2.
  const Case cases[] = {
      {std::string(Transaction::CrashPointJournalWritten), 1},
      {std::string(Transaction::CrashPointOpsApplied), 1},
      {std::string(Transaction::CrashPointStateWritten), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Reinstall();
    ASSERT_EQ(RunHelper(c.mode), Ended::Killed);
    EXPECT_EQ(RecoverToOneRelease(), c.release);
    // Whatever the crash left, the next run completes the update.
    Update(published->Release2());
    EXPECT_EQ(TolvarTest::SnapshotTree(root, {".tolvar"}), published->Tree(2));
  }
}

// Raises n until the helper outlives its kill point. With five operations, n = 1 to 5 are killed
// and rolled back, and n = 6 completes at release 2 and ends the loop; 20 only bounds it.
TEST_F(UpdateCrashTest, AKillAfterEveryOperationRollsBackToReleaseOne) {
  int operations = 0;
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    const Ended ended = RunHelper("op:" + std::to_string(n));
    if (ended == Ended::Completed) {
      EXPECT_EQ(RecoverToOneRelease(), 2);
      break;
    }
    ASSERT_EQ(ended, Ended::Killed);
    EXPECT_EQ(RecoverToOneRelease(), 1);
    ++operations;
    Reinstall();
  }
  EXPECT_EQ(operations, 5) << "four files written (one in new folders, one under a new root), one deleted";
}

// The wanted chunks are those of both release 2 packages minus those of the installed app1, since
// an update needn't fetch what release 1 already holds.
TEST_F(UpdateCrashTest, AKilledPrefetchCostsTheNextRunOnlyTheMissingChunks) {
  std::set<std::string> wanted = TolvarTest::Update::ChunksOf(published->content, published->app2);
  for (const auto& hash : TolvarTest::Update::ChunksOf(published->content, published->plugin2)) wanted.insert(hash);
  for (const auto& hash : TolvarTest::Update::ChunksOf(published->content, published->app1)) wanted.erase(hash);
  // With fewer chunks, a kill at the third could leave nothing for the next run to fetch.
  ASSERT_GE(wanted.size(), 4u);

  ASSERT_EQ(RunHelper("chunk:3"), Ended::Killed);
  EXPECT_EQ(RecoverToOneRelease(), 1);
  // Runs no update; it only tells where a chunk's cache file would be.
  UpdateEngine probe(paths, source, store, Transaction::RecoveryService(paths, store));
  std::set<std::string> cached;
  for (const auto& hash : wanted)
    if (fs::exists(probe.ChunkCachePath(hash))) cached.insert(hash);
  EXPECT_GE(cached.size(), 1u) << "chunks completed before the kill stay in the cache";

  // Forgets the requests of the release 1 install, so that the counts below belong to the next run
  // alone. The helper's requests were made in its own process.
  source->ClearRequests();
  EXPECT_EQ(Update(published->Release2()).Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(TolvarTest::SnapshotTree(root, {".tolvar"}), published->Tree(2));
  std::set<std::string> fetched;
  for (const auto& [key, n] : source->RequestCounts())
    if (Publishing::CdnKeys::IsChunk(key)) {
      EXPECT_EQ(n, 1) << key;
      // The part after the last slash is compared with the hashes in wanted and cached.
      fetched.insert(key.substr(key.rfind('/') + 1));
    }
  for (const auto& hash : cached) EXPECT_EQ(fetched.count(hash), 0u) << "cached chunk fetched again: " << hash;
  // No cached chunk was fetched again, so the two counts must add up: with 6 wanted and 2 cached,
  // exactly 4 are fetched.
  EXPECT_EQ(fetched.size() + cached.size(), wanted.size());
}

}  // namespace
