// The package path end to end over releases packed and published from real
// folders: what is downloaded, what ends up installed (whole trees with
// modes), what is recorded, and what a failure leaves behind.

#include "engine/update/update_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/crypto/sha256_hasher.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/update/update_test_fixture.hpp"

namespace {

using namespace TolvarExpress;
using namespace TolvarExpress::Engine;
using Manifests::PackageManifest;
using Manifests::PackageRef;
using Manifests::ReleaseManifest;
using TolvarTest::PatternBytes;
using TolvarTest::TempDir;
using TolvarTest::Update::ChunksOf;
using TolvarTest::Update::FakeContentSource;
using TolvarTest::Update::Published;
using TolvarTest::Update::PublishPackage;
using TolvarTest::Update::PutFile;
using TolvarTest::Update::Release;
namespace fs = std::filesystem;

class UpdateEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { published = new Published(); }
  static void TearDownTestSuite() {
    delete published;
    published = nullptr;
  }
  static Published* published;

  UpdateEngine MakeEngine() {
    return UpdateEngine(paths, source, store, Transaction::RecoveryService(paths, store), log, nullptr,
                        UpdateSeams{.RetryWaiter = [](std::chrono::milliseconds, std::stop_token) {}});
  }

  UpdateResult Run(const ReleaseManifest& release, std::optional<UpdateOptions> options = std::nullopt) {
    progress.clear();
    // Download reports come from the prefetch's threads.
    return MakeEngine().Update(
        release, options,
        [this](const UpdateProgress& p) {
          std::lock_guard lock(progress_mutex);
          progress.push_back(p);
        },
        {});
  }

  // The installed files (the control folder left out).
  TolvarTest::TreeSnapshot Installed() { return TolvarTest::SnapshotTree(root, {".tolvar"}); }
  // What the files of the given source folders make under their target roots.
  TolvarTest::TreeSnapshot Expected(const std::vector<std::pair<std::string, fs::path>>& packages) {
    return TolvarTest::Update::PackagesTree(packages);
  }
  std::vector<std::string> Phases() const {
    std::vector<std::string> phases;
    for (const auto& p : progress)
      if (phases.empty() || phases.back() != p.Phase) phases.push_back(p.Phase);
    return phases;
  }
  std::vector<fs::path> TransactionFolders() const {
    std::vector<fs::path> folders;
    if (fs::exists(paths.JournalDir()))
      for (const auto& entry : fs::directory_iterator(paths.JournalDir())) folders.push_back(entry.path());
    return folders;
  }

  TempDir dir;
  const fs::path& src = published->dir.Path();
  const fs::path& content = published->content;
  const PackageRef& app1 = published->app1;
  const PackageRef& app2 = published->app2;
  const PackageRef& plugin2 = published->plugin2;
  const ReleaseManifest release1 = published->Release1();
  const ReleaseManifest release2 = published->Release2();
  const fs::path root = dir / "root";
  std::shared_ptr<FakeContentSource> source = std::make_shared<FakeContentSource>(content);
  State::InstallPaths paths{root.string(), "Bootstrapper"};
  State::StateStore store{paths};
  std::shared_ptr<Core::CapturingLogger> log = std::make_shared<Core::CapturingLogger>();
  std::mutex progress_mutex;
  std::vector<UpdateProgress> progress;
};

Published* UpdateEngineTest::published = nullptr;

TEST_F(UpdateEngineTest, InstallsThenUpdatesDownloadingOnlyChunksOnDiskNowhere) {
  UpdateResult first = Run(release1);
  EXPECT_EQ(first.Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(Expected({{"app", src / "src1/app"}}), Installed()), "");
  for (const auto& [key, n] : source->RequestCounts()) EXPECT_EQ(n, 1) << key;

  source->ClearRequests();
  UpdateResult second = Run(release2);
  EXPECT_EQ(second.Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(
                Expected({{"app", src / "src2/app"}, {"plugins/p", src / "src2/plugin"}}), Installed()),
            "");

  // Exactly the chunks that release 1 did not have, each once.
  std::set<std::string> wanted = ChunksOf(content, app2);
  for (const auto& hash : ChunksOf(content, plugin2)) wanted.insert(hash);
  for (const auto& hash : ChunksOf(content, app1)) wanted.erase(hash);
  std::set<std::string> fetched;
  for (const auto& [key, n] : source->RequestCounts()) {
    EXPECT_EQ(n, 1) << key;
    if (Publishing::CdnKeys::IsChunk(key)) fetched.insert(key.substr(key.rfind('/') + 1));
  }
  EXPECT_EQ(fetched, wanted);

  const auto state = store.Read();
  EXPECT_EQ(state.ReleaseSeq, 2);
  EXPECT_EQ(state.ReleaseId, "r2");
  ASSERT_NE(state.Packages.Find("plugin"), nullptr);
  EXPECT_EQ(state.Packages.Find("app")->Version, "2.0.0");
  EXPECT_EQ(state.Packages.Find("app")->ManifestHash, app2.Manifest.Hash);
  EXPECT_FALSE(fs::exists(MakeEngine().ChunkCacheDir())) << "the cache is deleted after the commit";
  EXPECT_TRUE(TransactionFolders().empty());
  EXPECT_EQ(Phases(), (std::vector<std::string>{std::string(StartPhase), std::string(DownloadPhase),
                                                std::string(ApplyPhase), std::string(DonePhase)}));
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](auto& p) { return p.Phase == ApplyPhase; }), 2);
}

// Files are rebuilt while chunks still download: with one chunk's download
// held, the files that do not use it are staged meanwhile, and the file that
// does waits for that download instead of fetching the chunk again.
TEST_F(UpdateEngineTest, FilesAreRebuiltWhileOtherChunksStillDownload) {
  const auto manifest = Manifests::TolvarJson::Deserialize<PackageManifest>(
      TolvarTest::ReadFileText(content / app1.Manifest.Key));
  const Manifests::FileEntry* big = nullptr;
  for (const auto& file : manifest->Files)
    if (file.Path == "data/big.bin") big = &file;
  ASSERT_NE(big, nullptr);
  const std::string held_key = Publishing::CdnKeys::Chunk(big->Regions.back().Chunk);

  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  source->OnRequest = [&](const std::string& key) {
    if (key != held_key) return;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  };
  // Staged files while the held chunk has not arrived: every file's rebuild
  // has begun (the one using that chunk is waiting for it).
  std::size_t staged_meanwhile = 0;
  std::jthread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (staged_meanwhile < manifest->Files.size() && std::chrono::steady_clock::now() < deadline) {
      std::size_t staged = 0;
      if (fs::exists(paths.JournalDir()))
        for (const auto& entry : fs::recursive_directory_iterator(paths.JournalDir()))
          if (entry.is_regular_file() && entry.path().parent_path().filename() == State::InstallPaths::StagedFolderName)
            ++staged;
      staged_meanwhile = staged;
      std::this_thread::yield();
    }
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  });
  UpdateOptions options;
  options.DownloadParallelism = 2;
  EXPECT_EQ(Run(release1, options).Outcome, UpdateOutcome::Updated);
  releaser.join();
  EXPECT_EQ(staged_meanwhile, manifest->Files.size());
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(Expected({{"app", src / "src1/app"}}), Installed()), "");
  for (const auto& [key, n] : source->RequestCounts()) EXPECT_EQ(n, 1) << key;
}

TEST_F(UpdateEngineTest, NothingToDoTouchesNothing) {
  Run(release1);
  const auto state_time = fs::last_write_time(paths.StateFile());
  source->ClearRequests();

  ReleaseManifest same = release1;
  same.ReleaseSeq = 5;
  same.ReleaseId = "r5";
  UpdateResult result = Run(same);
  EXPECT_EQ(result.Outcome, UpdateOutcome::NoChange);
  EXPECT_EQ(result.FileOperations, 0);
  EXPECT_EQ(Phases(), std::vector<std::string>{std::string(StartPhase)});
  EXPECT_EQ(source->TotalRequests(), 0);
  EXPECT_TRUE(TransactionFolders().empty());
  EXPECT_EQ(fs::last_write_time(paths.StateFile()), state_time);
  EXPECT_EQ(store.Read().ReleaseSeq, 1) << "a new sequence with unchanged packages is not recorded";
}

TEST_F(UpdateEngineTest, RollbackIsRefusedBeforeAnythingIsFetched) {
  Run(release2);
  source->ClearRequests();
  ReleaseManifest older = release1;
  older.Channel = "STABLE";
  EXPECT_THROW(Run(older), Abstractions::TolvarException);
  EXPECT_EQ(source->TotalRequests(), 0);

  UpdateOptions allow;
  allow.AllowRollback = true;
  EXPECT_EQ(Run(older, allow).Outcome, UpdateOutcome::Updated);
  // Removals and deletions take files only: the folders release 2 brought stay.
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(Expected({{"app", src / "src1/app"}}),
                                                TolvarTest::SnapshotTree(root, {".tolvar", "plugins", "app/data/new"})),
            "");
}

// A new package version whose files are all in place must still be recorded,
// or every later run would plan, fetch and scan the same work again.
TEST_F(UpdateEngineTest, AVersionChangeWithEveryFileInPlaceIsRecorded) {
  Run(release1);
  const PackageRef app1b = PublishPackage(content, src / "src1/app", "app", "1.0.1", "app");
  source->ClearRequests();

  UpdateResult result = Run(Release(2, {app1b}));
  EXPECT_EQ(result.Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(result.FileOperations, 0);
  EXPECT_EQ(source->ChunkRequests(), 0);
  EXPECT_EQ(store.Read().Packages.Find("app")->Version, "1.0.1");
  EXPECT_EQ(store.Read().ReleaseSeq, 2);
  EXPECT_TRUE(TransactionFolders().empty());

  source->ClearRequests();
  EXPECT_EQ(Run(Release(3, {app1b})).Outcome, UpdateOutcome::NoChange);
  EXPECT_EQ(source->TotalRequests(), 0);
}

TEST_F(UpdateEngineTest, AChunkSharedByTwoPackagesIsDownloadedOnce) {
  PutFile(dir / "one/same.bin", PatternBytes(6000, 9));
  PutFile(dir / "two/copy.bin", PatternBytes(6000, 9));
  const PackageRef one = PublishPackage(content, dir / "one", "one", "1.0.0", "one");
  const PackageRef two = PublishPackage(content, dir / "two", "two", "1.0.0", "two");
  Run(Release(1, {one, two}));
  for (const auto& [key, n] : source->RequestCounts()) EXPECT_EQ(n, 1) << key;
  std::int64_t announced = 0;
  for (const auto& p : progress)
    if (p.Phase == DownloadPhase && p.BytesReceived == 0) announced = p.TotalBytes.value_or(-1);
  EXPECT_EQ(announced, 6000);
  EXPECT_EQ(TolvarTest::ReadFileText(root / "two/copy.bin"), PatternBytes(6000, 9));
}

// A file that moves from one package to another in one update stays installed,
// whichever of the two packages is applied first.
TEST_F(UpdateEngineTest, AFileMovingBetweenPackagesStaysInstalled) {
  PutFile(dir / "x1/shared.txt", "moves\n");
  PutFile(dir / "x1/x.txt", "x1\n");
  PutFile(dir / "y1/y.txt", "y1\n");
  PutFile(dir / "x2/x.txt", "x2\n");
  PutFile(dir / "y2/y.txt", "y2\n");
  PutFile(dir / "y2/shared.txt", "moves\n");
  // "a-y" is applied before "b-x": its write comes before the other's deletion.
  Run(Release(1, {PublishPackage(content, dir / "x1", "b-x", "1.0.0", "lib"),
                  PublishPackage(content, dir / "y1", "a-y", "1.0.0", "lib")}));
  ASSERT_TRUE(fs::exists(root / "lib/shared.txt"));
  Run(Release(2, {PublishPackage(content, dir / "x2", "b-x", "2.0.0", "lib"),
                  PublishPackage(content, dir / "y2", "a-y", "2.0.0", "lib")}));
  EXPECT_EQ(TolvarTest::ReadFileText(root / "lib/shared.txt"), "moves\n");
  EXPECT_EQ(TolvarTest::ReadFileText(root / "lib/x.txt"), "x2\n");
}

// A file listed by two packages survives the removal of one of them, byte for
// byte, whether the other is kept as it was or updated without touching the
// shared file; a later run has nothing to restore.
TEST_F(UpdateEngineTest, AFileSharedWithAKeptPackageSurvivesTheRemovalOfTheOther) {
  PutFile(dir / "x/lib/shared.txt", "shared\n");
  PutFile(dir / "x/x.txt", "x\n");
  PutFile(dir / "y1/lib/shared.txt", "shared\n");
  PutFile(dir / "y1/y.txt", "y1\n");
  PutFile(dir / "y2/lib/shared.txt", "shared\n");
  PutFile(dir / "y2/y.txt", "y2\n");
  const PackageRef x = PublishPackage(content, dir / "x", "x", "1.0.0", "shared");
  const PackageRef y1 = PublishPackage(content, dir / "y1", "y", "1.0.0", "shared");
  const PackageRef y2 = PublishPackage(content, dir / "y2", "y", "2.0.0", "shared");
  struct Case {
    const char* name;
    PackageRef kept;
  };
  const Case cases[] = {{"kept as it was", y1}, {"updated, the shared file unchanged", y2}};
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(Release(++seq, {x, y1}));
    ASSERT_EQ(TolvarTest::ReadFileText(root / "shared/lib/shared.txt"), "shared\n");
    Run(Release(++seq, {c.kept}));
    EXPECT_FALSE(fs::exists(root / "shared/x.txt"));
    EXPECT_EQ(TolvarTest::ReadFileText(root / "shared/lib/shared.txt"), "shared\n");
    EXPECT_EQ(Run(Release(++seq, {c.kept})).Outcome, UpdateOutcome::NoChange);
    EXPECT_EQ(TolvarTest::ReadFileText(root / "shared/lib/shared.txt"), "shared\n");
  }
}

// A FIFO where an installed file or a cached chunk should be is treated as
// absent, not waited on (no writer would ever come while the update holds the
// install lock): the update downloads what it needs and the commit puts a
// regular file in the FIFO's place.
TEST_F(UpdateEngineTest, AFifoAtAnInstalledOrCachedPathIsReplacedWithoutWaiting) {
  Run(release1);
  const fs::path big = root / "app/data/big.bin";
  const auto old_manifest =
      Manifests::TolvarJson::Deserialize<PackageManifest>(TolvarTest::ReadFileText(content / app1.Manifest.Key));
  const fs::path cached = MakeEngine().ChunkCachePath(old_manifest->Chunks.front().Hash);
  fs::remove(big);
  fs::create_directories(cached.parent_path());
  for (const fs::path& fifo : {big, cached}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << fifo;

  auto update = std::async(std::launch::async, [&] { return Run(release2); });
  if (update.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the update waits on a FIFO";
    // Lets every blocked open return so the test can end.
    while (update.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      for (const fs::path& fifo : {big, cached}) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  EXPECT_EQ(update.get().Outcome, UpdateOutcome::Updated);
  EXPECT_TRUE(fs::is_regular_file(big));
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(
                Expected({{"app", src / "src2/app"}, {"plugins/p", src / "src2/plugin"}}), Installed()),
            "");
}

// A package that would write into the control folder or onto the installed
// bootstrapper, or a release whose launch path names the control folder, is
// refused as unsafe before any chunk is fetched; nothing changes.
TEST_F(UpdateEngineTest, ReservedPlacesAreRefusedBeforeAnyChunkIsFetched) {
  Run(release1);
  const auto before = Installed();
  const std::string state = TolvarTest::ReadFileText(paths.StateFile());
  PutFile(dir / "evil/state.json", "{}");
  PutFile(dir / "evil/Bootstrapper", "#!/bin/sh\n");
  struct Case {
    const char* name;
    ReleaseManifest release;
  };
  ReleaseManifest launch_into_control = Release(2, {app2});
  launch_into_control.Launch = Manifests::LaunchSpec{".tolvar", {}, std::nullopt};
  const Case cases[] = {
      {"a target root in the control folder",
       Release(2, {app1, PublishPackage(content, dir / "evil", "evil", "1.0.0", ".tolvar")})},
      {"a target root in another letter case",
       Release(2, {app1, PublishPackage(content, dir / "evil", "evil", "1.0.1", ".Tolvar/cache")})},
      {"a target root inside the bootstrapper",
       Release(2, {app1, PublishPackage(content, dir / "evil", "evil", "1.0.2", "Bootstrapper/Contents")})},
      {"a launch path naming the control folder", launch_into_control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source->ClearRequests();
    EXPECT_THROW(Run(c.release), Abstractions::UnsafePathException);
    EXPECT_EQ(source->ChunkRequests(), 0);
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, Installed()), "");
    EXPECT_EQ(TolvarTest::ReadFileText(paths.StateFile()), state);
  }
}

TEST_F(UpdateEngineTest, ABadPackageManifestFailsBeforeTheCommit) {
  Run(release1);
  const auto before = Installed();
  auto manifest = Manifests::TolvarJson::Deserialize<PackageManifest>(TolvarTest::ReadFileText(content / app2.Manifest.Key));

  struct Case {
    const char* name;
    std::function<void(PackageRef&)> spoil;
    std::function<void(const std::exception&)> check;
  };
  auto publish = [&](PackageRef& ref, const PackageManifest& m) {
    Publishing::CdnPublisher publisher(content);
    ref.Manifest = publisher.WriteArtifact("spoiled/manifest.json", TolvarTest::Update::Bytes(Manifests::TolvarJson::Serialize(m)));
  };
  auto expect_mismatch = [&](std::string actual) {
    return [actual](const std::exception& e) {
      auto* mismatch = dynamic_cast<const Abstractions::HashMismatchException*>(&e);
      ASSERT_NE(mismatch, nullptr) << e.what();
      EXPECT_EQ(mismatch->Key(), "spoiled/manifest.json");
      if (!actual.empty()) {
        EXPECT_EQ(mismatch->Actual(), actual);
      }
    };
  };
  auto expect_invalid = [](const std::exception& e) {
    EXPECT_NE(dynamic_cast<const Core::InvalidDataException*>(&e), nullptr) << e.what();
  };
  const Case cases[] = {
      {"bytes that are not the pinned ones",
       [&](PackageRef& ref) {
         publish(ref, *manifest);
         ref.Manifest.Hash = std::string(64, '0');
       },
       expect_mismatch("")},
      {"a body longer than the recorded size",
       [&](PackageRef& ref) {
         publish(ref, *manifest);
         ref.Manifest.Size -= 1;
       },
       expect_mismatch(std::string(OversizedContentActual))},
      {"a body past the manifest limit, with no recorded size",
       [&](PackageRef& ref) {
         const std::string endless(static_cast<std::size_t>(Manifests::MaxManifestBytes) + 1, ' ');
         TolvarTest::WriteFileText(content / "spoiled/manifest.json", endless);
         ref.Manifest = {"spoiled/manifest.json", Crypto::Sha256Hasher::HashHex(std::string_view(endless)), 0};
       },
       expect_mismatch(std::string(OversizedContentActual))},
      {"a chunk hash that would name a path outside the cache",
       [&](PackageRef& ref) {
         PackageManifest bad = *manifest;
         bad.Chunks[0].Hash = "../../../../escape" + std::string(46, 'a');
         bad.Files[0].Regions[0].Chunk = bad.Chunks[0].Hash;
         publish(ref, bad);
       },
       expect_invalid},
      {"a region naming a chunk by a short text",
       [&](PackageRef& ref) {
         PackageManifest bad = *manifest;
         bad.Files[0].Regions[0].Chunk = "ab";
         publish(ref, bad);
       },
       expect_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageRef spoiled = app2;
    c.spoil(spoiled);
    try {
      Run(Release(2, {spoiled}));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      c.check(e);
    }
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, Installed()), "");
    EXPECT_EQ(store.Read().ReleaseSeq, 1);
    EXPECT_FALSE(fs::exists(dir / "escape")) << "nothing written outside the cache";
  }
}

TEST_F(UpdateEngineTest, AFailedRunKeepsItsChunksForTheNextRun) {
  Run(release1);
  // The plugin's only chunk fails for good; everything else downloads.
  const std::string plugin_chunk = *ChunksOf(content, plugin2).begin();
  source->Fail(Publishing::CdnKeys::Chunk(plugin_chunk),
               std::make_exception_ptr(Abstractions::ContentNotFoundException("gone")));
  source->ClearRequests();
  EXPECT_THROW(Run(release2), Abstractions::ContentNotFoundException);
  EXPECT_EQ(store.Read().ReleaseSeq, 1);
  const int first_run_chunks = source->ChunkRequests();

  source->ClearRequests();
  EXPECT_EQ(Run(release2).Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(source->ChunkRequests(), 1) << "only the chunk still missing";
  EXPECT_GT(first_run_chunks, 1);
  EXPECT_TRUE(TransactionFolders().empty()) << "the failed run's folder was discarded by recovery";
}

// A disk that fills up right after the commit point (the state already
// records release 2) fails the journal's last write and the deletion of the
// transaction folder: the run still reports the update it made, the chunk
// cache is cleaned all the same, and the next run's recovery completes what
// was left.
TEST_F(UpdateEngineTest, FailuresAfterTheCommitPointStillReportTheUpdate) {
  Run(release1);
  UpdateEngine engine(paths, source, store, Transaction::RecoveryService(paths, store), log, nullptr,
                      UpdateSeams{.RetryWaiter = [](std::chrono::milliseconds, std::stop_token) {},
                                  .CommitFinishHook = [](const std::string&) {
                                    throw Core::IOException("write: No space left on device");
                                  }});
  const UpdateResult result = engine.Update(release2, std::nullopt, nullptr, {});
  EXPECT_EQ(result.Outcome, UpdateOutcome::Updated);
  EXPECT_GT(result.FileOperations, 0);
  EXPECT_EQ(store.Read().ReleaseSeq, release2.ReleaseSeq);
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(
                Expected({{"app", src / "src2/app"}, {"plugins/p", src / "src2/plugin"}}), Installed()),
            "");
  EXPECT_FALSE(fs::exists(engine.ChunkCacheDir()));
  EXPECT_EQ(TransactionFolders().size(), 1u) << "left for the next recovery";
  EXPECT_TRUE(log->Contains(Transaction::FinishStepFailedWarning));

  EXPECT_EQ(Run(release2).Outcome, UpdateOutcome::NoChange);
  EXPECT_TRUE(TransactionFolders().empty());
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(
                Expected({{"app", src / "src2/app"}, {"plugins/p", src / "src2/plugin"}}), Installed()),
            "");
}

TEST_F(UpdateEngineTest, HookOutputsAreCommittedWithThePackage) {
  Run(release1);
  auto packed = Publishing::Packager::Pack(src / "src1/app", "app", "1.0.1", "app",
                                           std::vector<Manifests::HookDef>{{"v", std::string(Manifests::TextHookKind),
                                                                            std::string(Manifests::VersionQuery),
                                                                            std::nullopt, std::string("VERSION")}},
                                           TolvarTest::Update::SmallChunks(), 0);
  PackageRef with_hook = app1;
  with_hook.Version = "1.0.1";
  with_hook.Manifest = Publishing::CdnPublisher(content).PublishPackage(packed);
  UpdateResult result = Run(Release(2, {with_hook}));
  EXPECT_EQ(result.FileOperations, 1);
  EXPECT_EQ(TolvarTest::ReadFileText(root / "app/VERSION"), "1.0.1");
}

// The log's counts and sizes read as English: "1 file", "2 files", and a
// size too small for one decimal of KiB in bytes.
TEST(UpdateEngineLogText, CountsTakeTheirPluralAndSmallSizesShowInBytes) {
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 bytes"},       {1, "1 byte"},          {102, "102 bytes"},          {103, "0.1 KiB"},
      {1536, "1.5 KiB"},    {1048576, "1.0 MiB"}, {5 * 1048576 / 2, "2.5 MiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(UpdateEngine::Human(bytes), text) << bytes;
  const std::pair<std::int64_t, const char*> counts[] = {{0, "0 files"}, {1, "1 file"}, {2, "2 files"}};
  for (const auto& [count, text] : counts) EXPECT_EQ(UpdateEngine::Counted(count, "file"), text);
}

}  // namespace
