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
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/crypto/sha256_hasher.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/update/update_test_fixture.hpp"
#include "test-support/no_hard_links.hpp"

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
  EXPECT_TRUE(fs::is_empty(root / "app/data/new/deep"));
  EXPECT_TRUE(fs::is_empty(root / "plugins/p"));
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

// Two file paths written differently that the path rules resolve to one
// installed file (white space trimmed, backslashes made slashes) would both be
// installed onto it, one file's bytes lost and the state recording a hash the
// file does not have; a file and a path under it cannot both be installed.
// Either is refused as unsafe, naming both paths, before any chunk is
// fetched, whether the two are in one package or in two under one root. One
// path listed by two packages is a shared file and installs.
TEST_F(UpdateEngineTest, PathsNamingOneInstalledFileDifferentlyAreRefusedBeforeAnyChunkIsFetched) {
  Run(release1);
  const auto before = Installed();
  const std::string state = TolvarTest::ReadFileText(paths.StateFile());
  PutFile(dir / "pair/notes.txt", PatternBytes(3000, 21));
  PutFile(dir / "pair/second.txt", PatternBytes(3000, 22));
  PutFile(dir / "pair/sub/x.txt", PatternBytes(3000, 23));
  PutFile(dir / "lone/other.txt", PatternBytes(3000, 24));
  // The folder packed and published, then its manifest republished with one
  // file listed under another spelling.
  int published_count = 0;
  auto package = [&](const fs::path& folder, const std::string& name, const std::string& root,
                     const std::string& file = {}, const std::string& spelling = {}) {
    PackageRef ref = PublishPackage(content, folder, name, "1.0.0", root);
    if (file.empty()) return ref;
    auto manifest =
        Manifests::TolvarJson::Deserialize<PackageManifest>(TolvarTest::ReadFileText(content / ref.Manifest.Key));
    for (auto& entry : manifest->Files)
      if (entry.Path == file) entry.Path = spelling;
    ref.Manifest = Publishing::CdnPublisher(content).WriteArtifact(
        "respelled/" + std::to_string(++published_count) + ".json",
        TolvarTest::Update::Bytes(Manifests::TolvarJson::Serialize(*manifest)));
    return ref;
  };
  struct Case {
    const char* name;
    std::vector<PackageRef> extra;
    std::string first, second;
  };
  const std::string no_break_space = "\xC2\xA0";
  const Case cases[] = {
      {"trailing white space", {package(dir / "pair", "pair", "extra", "second.txt", "notes.txt ")},
       "extra/notes.txt", "extra/notes.txt "},
      {"a backslash", {package(dir / "pair", "pair", "extra", "second.txt", "sub\\x.txt")},
       "extra/sub/x.txt", "extra/sub\\x.txt"},
      {"two packages under one root",
       {package(dir / "pair", "pair", "extra"),
        package(dir / "lone", "lone", "extra", "other.txt", "notes.txt" + no_break_space)},
       "extra/notes.txt", "extra/notes.txt" + no_break_space},
      {"a file and a path under it", {package(dir / "pair", "pair", "extra", "second.txt", "notes.txt/inner")},
       "extra/notes.txt", "extra/notes.txt/inner"},
      {"one path twice in one package", {package(dir / "pair", "pair", "extra", "second.txt", "notes.txt")},
       "extra/notes.txt", "extra/notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PackageRef> packages = {app1};
    packages.insert(packages.end(), c.extra.begin(), c.extra.end());
    source->ClearRequests();
    try {
      Run(Release(2, packages));
      ADD_FAILURE() << "no error";
    } catch (const Abstractions::UnsafePathException& e) {
      EXPECT_NE(std::string(e.what()).find("'" + c.first + "'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("'" + c.second + "'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(source->ChunkRequests(), 0);
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, Installed()), "");
    EXPECT_TRUE(TolvarTest::ReadFileText(paths.StateFile()) == state) << "the install state changed";
  }

  const PackageRef shared = PublishPackage(content, dir / "pair", "shared", "1.0.0", "extra");
  EXPECT_EQ(Run(Release(2, {app1, package(dir / "pair", "pair", "extra"), shared})).Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(TolvarTest::ReadFileText(root / "extra/notes.txt"), PatternBytes(3000, 21));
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

// A hook whose target is a folder of the release's files, lies under one of
// its files, or is a folder holding what no package lists, can never be
// written as a file: the package is refused as one with a bad hook, before
// anything is applied, and the tree and the state stay at release 1.
TEST_F(UpdateEngineTest, AHookTargetThatCannotBeAFileIsRefusedBeforeAnythingIsApplied) {
  Run(release1);
  PutFile(root / "app/extra/mine.txt", "the user's");
  const auto before = Installed();
  struct Case {
    const char* target;
    std::string names;                  // what the message names as the reason
    const char* earlier_hook = nullptr;  // the target of a hook before it
  };
  const Case cases[] = {
      {"docs", "app/docs/readme.txt"},
      {"bin/tool/inner", "app/bin/tool"},
      {"extra", (root / "app/extra/mine.txt").string()},
      {"out/inner", "app/out", "out"},
  };
  int published_count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A version of its own, so the shared release 2 stays as published.
    const std::string version = "2.0.0-hook." + std::to_string(++published_count);
    std::vector<Manifests::HookDef> hooks;
    if (c.earlier_hook)
      hooks.push_back({"early", std::string(Manifests::TextHookKind), std::nullopt, std::nullopt, c.earlier_hook});
    hooks.push_back({"stamp", std::string(Manifests::TextHookKind), std::string("x"), std::nullopt, c.target});
    auto packed = Publishing::Packager::Pack(src / "src2/app", "app", version, "app", hooks,
                                             TolvarTest::Update::SmallChunks(), 0);
    PackageRef with_hook = app2;
    with_hook.Version = version;
    with_hook.Manifest = Publishing::CdnPublisher(content).PublishPackage(packed);
    try {
      Run(Release(2, {with_hook}));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      const std::string message = e.what();
      EXPECT_NE(dynamic_cast<const Abstractions::TolvarException*>(&e), nullptr) << message;
      EXPECT_NE(message.find("'stamp'"), std::string::npos) << message;
      EXPECT_NE(message.find(std::string("'") + c.target + "'"), std::string::npos) << message;
      EXPECT_NE(message.find("'" + c.names + "'"), std::string::npos) << message;
    }
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, Installed()), "");
    EXPECT_EQ(store.Read().ReleaseSeq, 1);
    EXPECT_EQ(Run(release1).Outcome, UpdateOutcome::NoChange) << "nothing is left to recover or redo";
  }
}

// A commit that fails part-way (here the move of one new file) is undone in
// the same run: the run fails with that error, and the tree, the state and
// the transaction folders are as they were before it.
TEST_F(UpdateEngineTest, ACommitFailingPartWayLeavesTheInstalledRelease) {
  Run(release1);
  const auto before = Installed();
  const std::string state = TolvarTest::ReadFileText(paths.StateFile());
  Fs::ScopedRetrySleeper no_waits([](std::chrono::milliseconds) {});
  Fs::ScopedRenameCall failing([](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (std::string_view(to) == "added.txt") {
      errno = EIO;
      return -1;
    }
    return ::renameat2(from_dir, from, to_dir, to, flags);
  });
  EXPECT_THROW(Run(release2), Core::IOException);
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, Installed()), "");
  EXPECT_TRUE(TolvarTest::ReadFileText(paths.StateFile()) == state) << "the install state changed";
  EXPECT_TRUE(TransactionFolders().empty());
}

// On a file system without hard links (FAT, exFAT, some network mounts) the
// state write keeps its backup as a copy: every update works, and the backup
// holds the state before it.
TEST_F(UpdateEngineTest, UpdatesWorkWithoutHardLinks) {
  Fs::ScopedRetrySleeper no_waits([](std::chrono::milliseconds) {});
  TolvarTest::NoHardLinks no_links;
  EXPECT_EQ(Run(release1).Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(Run(release2).Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(
                Expected({{"app", src / "src2/app"}, {"plugins/p", src / "src2/plugin"}}), Installed()),
            "");
  EXPECT_EQ(store.Read().ReleaseSeq, 2);
  std::optional<Manifests::LocalInstallState> backup;
  ASSERT_TRUE(State::StateStore::TryRead(paths.StateBackupFile(), backup));
  EXPECT_EQ(backup->ReleaseSeq, 1);
  EXPECT_GT(no_links.Refused(), 0);
}

// An install root of its own, with one package "x" under target root "x"
// whose releases are built from lists of (path, content).
class TreeShapeRoot {
  fs::path dir_, content_;
  std::shared_ptr<FakeContentSource> source_;

 public:
  using Files = std::vector<std::pair<std::string, std::string>>;

  TreeShapeRoot(const fs::path& dir, const fs::path& content, std::shared_ptr<FakeContentSource> source)
      : dir_(dir), content_(content), source_(std::move(source)) {}

  // Publishes the files as version N of "x" and runs release N.
  UpdateResult Install(const Files& files) {
    ++seq_;
    const fs::path folder = dir_ / ("src" + std::to_string(seq_));
    fs::create_directories(folder);
    for (const auto& [path, text] : files) PutFile(folder / path, text);
    const auto before =
        fs::exists(root) ? TolvarTest::SnapshotTree(root, {".tolvar"}) : TolvarTest::TreeSnapshot{};
    expected_ =
        TolvarTest::Update::WithFoldersThatStay(TolvarTest::Update::PackagesTree({{"x", folder}}), before);
    const PackageRef ref = PublishPackage(content_, folder, "x", std::to_string(seq_) + ".0.0", "x");
    release_ = Release(seq_, {ref});
    return Run();
  }
  // Runs release N, which no longer has the package.
  UpdateResult RemovePackage() {
    expected_ = TolvarTest::Update::WithFoldersThatStay({}, TolvarTest::SnapshotTree(root, {".tolvar"}));
    release_ = Release(++seq_, {});
    return Run();
  }
  UpdateResult Run() {
    UpdateEngine engine(paths, source_, store, Transaction::RecoveryService(paths, store), nullptr, nullptr,
                        UpdateSeams{.RetryWaiter = [](std::chrono::milliseconds, std::stop_token) {}});
    return engine.Update(release_, std::nullopt, nullptr, {});
  }
  // What the last release leaves (its files, and the folders that stay),
  // against what is installed.
  std::string Differences() const {
    return TolvarTest::DescribeTreeDifferences(expected_, TolvarTest::SnapshotTree(root, {".tolvar"}));
  }

  const fs::path root = dir_ / "root";
  State::InstallPaths paths{root.string(), "Bootstrapper"};
  State::StateStore store{paths};

 private:
  std::int64_t seq_ = 0;
  ReleaseManifest release_;
  TolvarTest::TreeSnapshot expected_;
};

// A release may turn a file into a folder or a folder into a file; a folder
// that a release's deletions leave empty stays until a release puts a file
// in its place. Every release ends installed byte for byte (folders
// included), and the next run has nothing to do.
TEST_F(UpdateEngineTest, FilesAndFoldersTurnIntoEachOther) {
  using Files = TreeShapeRoot::Files;
  struct Case {
    const char* name;
    std::vector<Files> releases;
  };
  const Case cases[] = {
      {"a file becomes a folder",
       {{{"data", "a file"}}, {{"data/file", "inside"}, {"data/deep/er", "deeper"}}}},
      {"a folder becomes a file",
       {{{"data/a.txt", "a"}, {"data/sub/b.txt", "b"}, {"keep.txt", "k"}},
        {{"data", "a file"}, {"keep.txt", "k"}}}},
      {"an emptied folder stays, then a file takes its name",
       {{{"docs/readme", "r"}, {"docs/sub/more", "m"}, {"keep", "k"}},
        {{"keep", "k"}},
        {{"docs", "d"}, {"keep", "k"}}}},
      {"there and back, under odd names",
       {{{"dätä dir", "1"}}, {{"dätä dir/x y/ü", "2"}}, {{"dätä dir", "3"}}, {{"dätä dir/x y", "4"}}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeShapeRoot tree(dir / ("case" + std::to_string(index++)), content, source);
    for (std::size_t n = 0; n < c.releases.size(); ++n) {
      SCOPED_TRACE("release " + std::to_string(n + 1));
      try {
        EXPECT_EQ(tree.Install(c.releases[n]).Outcome, UpdateOutcome::Updated);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(tree.Differences(), "");
      EXPECT_EQ(tree.Run().Outcome, UpdateOutcome::NoChange);
      EXPECT_TRUE(fs::is_empty(tree.paths.JournalDir()));
    }
  }
}

// A folder in the way of a file that still holds what no package lists (the
// user's own files) is not deleted: the update refuses before changing
// anything, naming the folder. Once the folder holds only what the release
// deletes, the same release installs.
TEST_F(UpdateEngineTest, AFolderInTheWayHoldingOtherFilesIsRefused) {
  TreeShapeRoot tree(dir.Path(), content, source);
  tree.Install({{"data/a.txt", "a"}, {"keep", "k"}});
  PutFile(tree.root / "x/data/mine/notes.txt", "the user's");
  const auto before = TolvarTest::SnapshotTree(tree.root, {".tolvar"});
  try {
    tree.Install({{"data", "a file"}, {"keep", "k"}});
    ADD_FAILURE() << "no error";
  } catch (const Abstractions::TolvarException& e) {
    EXPECT_NE(std::string(e.what()).find("'" + (tree.root / "x/data").string() + "'"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, TolvarTest::SnapshotTree(tree.root, {".tolvar"})), "");
  EXPECT_EQ(tree.store.Read().ReleaseSeq, 1);

  fs::remove_all(tree.root / "x/data/mine");
  EXPECT_EQ(tree.Run().Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(tree.Differences(), "");
}

// Anything but a folder that stands where the release needs one and that no
// package lists (the application's own file, a link to a file or to nothing,
// a FIFO) is not the update's to delete: the update refuses before changing
// anything, naming the entry and saying to move it, and the entry stays as
// it was. Once it is moved away, the same release installs.
TEST_F(UpdateEngineTest, AnEntryNoPackageListsWhereTheReleaseNeedsAFolderIsRefused) {
  const fs::path outside = dir / "outside.txt";
  PutFile(outside, "outside", 0644);
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"the application's file", [](const fs::path& at) { PutFile(at, "the application's own data", 0600); }},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"a link to nothing", [](const fs::path& at) { fs::create_symlink("nowhere", at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  int index = 0;
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    const fs::path case_dir = dir / ("case" + std::to_string(index++));
    TreeShapeRoot tree(case_dir, content, source);
    tree.Install({{"keep.txt", "k"}});
    plant(tree.root / "x/data");
    const auto before = TolvarTest::SnapshotTree(tree.root, {".tolvar"});
    try {
      tree.Install({{"keep.txt", "k"}, {"data/file.txt", "inside"}});
      ADD_FAILURE() << "no error";
    } catch (const Abstractions::TolvarException& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("'" + (tree.root / "x/data").string() + "'"), std::string::npos) << message;
      EXPECT_NE(message.find("move it"), std::string::npos) << message;
    }
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, TolvarTest::SnapshotTree(tree.root, {".tolvar"})),
              "");
    EXPECT_EQ(TolvarTest::ReadFileText(outside), "outside");
    EXPECT_EQ(tree.store.Read().ReleaseSeq, 1);

    fs::rename(tree.root / "x/data", case_dir / "moved away");
    EXPECT_EQ(tree.Run().Outcome, UpdateOutcome::Updated);
    EXPECT_EQ(tree.Differences(), "");
  }
}

// Only files are deleted; folders stay. A release whose deletions empty a
// folder leaves it, and the application's own empty folder in it, with their
// modes; so does a release without the package. A later release that puts a
// file where such a folder stands still installs.
TEST_F(UpdateEngineTest, FoldersStayWhenTheReleaseDeletesTheirFiles) {
  TreeShapeRoot tree(dir.Path(), content, source);
  tree.Install({{"data/a.txt", "a"}, {"data/sub/b.txt", "b"}, {"keep", "k"}});
  fs::create_directory(tree.root / "x/data/mine");
  fs::permissions(tree.root / "x/data", static_cast<fs::perms>(0750), fs::perm_options::replace);
  fs::permissions(tree.root / "x/data/mine", static_cast<fs::perms>(0700), fs::perm_options::replace);

  EXPECT_EQ(tree.Install({{"keep", "k"}}).Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(tree.Differences(), "");
  EXPECT_TRUE(fs::is_directory(tree.root / "x/data/mine"));
  EXPECT_TRUE(fs::is_directory(tree.root / "x/data/sub"));

  EXPECT_EQ(tree.RemovePackage().Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(tree.Differences(), "");
  EXPECT_FALSE(fs::exists(tree.root / "x/keep"));
  EXPECT_TRUE(fs::is_directory(tree.root / "x/data/mine"));

  EXPECT_EQ(tree.Install({{"data", "a file at last"}}).Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(tree.Differences(), "");
}

// A commit that fails part-way is undone in the same run, and the undo
// removes exactly the folders the commit made: the application's own empty
// folders that the release put files in stay, with their modes.
TEST_F(UpdateEngineTest, AnUndoneCommitRemovesOnlyTheFoldersItMade) {
  TreeShapeRoot tree(dir.Path(), content, source);
  tree.Install({{"keep.txt", "k"}, {"z/last.txt", "1"}});
  fs::create_directories(tree.root / "x/cache/thumbs");
  fs::create_directory(tree.root / "x/logs");
  fs::permissions(tree.root / "x/logs", static_cast<fs::perms>(0750), fs::perm_options::replace);
  fs::permissions(tree.root / "x/cache", static_cast<fs::perms>(0710), fs::perm_options::replace);
  fs::permissions(tree.root / "x/cache/thumbs", static_cast<fs::perms>(0700), fs::perm_options::replace);
  const auto before = TolvarTest::SnapshotTree(tree.root, {".tolvar"});
  const TreeShapeRoot::Files release2 = {{"keep.txt", "k"},
                                         {"logs/README.txt", "r"},
                                         {"cache/thumbs/info.txt", "i"},
                                         {"new/deep/n.txt", "n"},
                                         {"z/last.txt", "2"}};
  {
    Fs::ScopedRetrySleeper no_waits([](std::chrono::milliseconds) {});
    // The new file's move fails; the undo's move of the old one back succeeds.
    Fs::ScopedRenameCall failing(
        [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
          if (std::string_view(to) == "last.txt" &&
              std::string_view(from).find("/staged/") != std::string_view::npos) {
            errno = EIO;
            return -1;
          }
          return ::renameat2(from_dir, from, to_dir, to, flags);
        });
    EXPECT_THROW(tree.Install(release2), Core::IOException);
  }
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, TolvarTest::SnapshotTree(tree.root, {".tolvar"})),
            "");
  EXPECT_EQ(tree.store.Read().ReleaseSeq, 1);
  EXPECT_TRUE(fs::is_empty(tree.paths.JournalDir()));

  EXPECT_EQ(tree.Run().Outcome, UpdateOutcome::Updated);
  EXPECT_EQ(tree.Differences(), "");
}

// A folder that was replaced (by the application, or by hand) with a link to
// a folder outside the install root is never written, changed or deleted
// through: the link is moved aside in the transaction and the release goes
// into a real folder, while the outside folder stays byte for byte and mode
// for mode as it was.
TEST_F(UpdateEngineTest, AFolderLinkedOutsideTheRootIsNeverWrittenThrough) {
  TreeShapeRoot tree(dir.Path(), content, source);
  tree.Install({{"data/conf.txt", "conf 1"}, {"data/old.txt", "old"}, {"data/keep.txt", "kept"}, {"top.txt", "t"}});
  const fs::path outside = dir / "outside/data";
  fs::create_directories(outside.parent_path());
  fs::rename(tree.root / "x/data", outside);
  fs::permissions(outside / "conf.txt", static_cast<fs::perms>(0444), fs::perm_options::replace);
  fs::create_directory_symlink(outside, tree.root / "x/data");
  const auto outside_before = TolvarTest::SnapshotTree(outside);

  try {
    EXPECT_EQ(tree.Install({{"data/conf.txt", "conf 2"}, {"data/keep.txt", "kept"}, {"top.txt", "t"}}).Outcome,
              UpdateOutcome::Updated);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(outside_before, TolvarTest::SnapshotTree(outside)), "");
  EXPECT_FALSE(fs::is_symlink(tree.root / "x/data"));
  EXPECT_EQ(tree.Differences(), "");
  EXPECT_EQ(tree.Run().Outcome, UpdateOutcome::NoChange);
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
