// The chunk side of the package path: the index of chunks inside installed
// files, the cache folder and the parallel prefetch.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/update/update_engine.hpp"
#include "engine/update/update_test_fixture.hpp"
#include "test-support/wait_until.hpp"

namespace {

using namespace TolvarExpress;
using namespace TolvarExpress::Engine;
using Manifests::FileEntry;
using Manifests::InstalledPackage;
using Manifests::LocalInstallState;
using Manifests::PackageManifest;
using TolvarTest::TempDir;
using TolvarTest::Update::FakeContentSource;
using TolvarTest::Update::PutFile;
namespace fs = std::filesystem;

class UpdateEngineChunksTest : public ::testing::Test {
 protected:
  // Without a root the engine works in the fixture's own folder. The retry waiter does nothing, so
  // a retried download costs the tests no waiting time.
  UpdateEngine MakeEngine(const fs::path& root = {}) {
    State::InstallPaths paths((root.empty() ? dir / "root" : root).string(), "Bootstrapper");
    State::StateStore store(paths);
    return UpdateEngine(paths, source, store, Transaction::RecoveryService(paths, store), log, nullptr,
                        UpdateSeams{.RetryWaiter = [](std::chrono::milliseconds, std::stop_token) {}});
  }

  TempDir dir;
  std::shared_ptr<FakeContentSource> source = std::make_shared<FakeContentSource>();
  std::shared_ptr<Core::CapturingLogger> log = std::make_shared<Core::CapturingLogger>();
};

std::string H(char c) { return std::string(64, c); }

TEST_F(UpdateEngineChunksTest, IndexHoldsWholeChunksOnlyFirstSightingWins) {
  PackageManifest first;
  first.TargetRoot = "app";
  first.Chunks = {{H('a'), 100}, {H('b'), 50}, {H('c'), 70}};
  first.Files = {
      // a whole at 0; b only in part (not indexed); c from a non-zero offset (not indexed); a again (first wins).
      FileEntry{"one.bin", H('1'), 0, {{H('a'), 0, 100}, {H('b'), 0, 20}, {H('c'), 5, 65}, {H('a'), 0, 100}}},
      // b whole after 30 bytes of a's piece; c whole.
      FileEntry{"sub/two.bin", H('2'), 0, {{H('a'), 10, 30}, {H('b'), 0, 50}, {H('c'), 0, 70}}},
  };
  PackageManifest second;
  second.TargetRoot = "other";
  // Chunk c is whole in this package as well, but p1 is indexed first and keeps it; only d is new
  // here.
  second.Chunks = {{H('c'), 70}, {H('d'), 10}};
  second.Files = {FileEntry{"three.bin", H('3'), 0, {{H('c'), 0, 70}, {H('d'), 0, 10}}}};
  LocalInstallState state;
  state.Packages.Set("p1", InstalledPackage{"p1", "1.0.0", "h", first});
  // A package recorded without a manifest adds nothing to the index and must not end the walk
  // before p2.
  state.Packages.Set("bundle", InstalledPackage{"bundle", "1.0.0", "h", std::nullopt});
  state.Packages.Set("p2", InstalledPackage{"p2", "1.0.0", "h", second});

  const std::string root = fs::absolute(dir / "root").string();
  // Positions are sums of the region lengths before the chunk: in two.bin b starts at 30 and c at
  // 30 + 50 = 80, and in three.bin d starts at 70, after a region of c that is not itself indexed.
  const LocalChunkIndex expected = {
      {H('a'), {root + "/app/one.bin", 0, 100}},
      {H('b'), {root + "/app/sub/two.bin", 30, 50}},
      {H('c'), {root + "/app/sub/two.bin", 80, 70}},
      {H('d'), {root + "/other/three.bin", 70, 10}},
  };
  EXPECT_EQ(MakeEngine().BuildLocalChunkIndex(state), expected);
}

TEST_F(UpdateEngineChunksTest, CacheLivesUnderTheInstallRootsCacheFolder) {
  UpdateEngine engine = MakeEngine();
  State::InstallPaths paths((dir / "root").string(), "Bootstrapper");
  EXPECT_EQ(engine.ChunkCacheDir(), (fs::path(paths.CacheDir()) / ChunkCacheFolderName).string());
  // The cache file lies in a subfolder named after the first two characters of its hash.
  EXPECT_EQ(engine.ChunkCachePath(H('e')), engine.ChunkCacheDir() + "/ee/" + H('e'));
  // Text that is not a hash is refused before it can become a path outside the cache folder.
  EXPECT_THROW(engine.ChunkCachePath("../../../etc/passwd"), Core::ArgumentException);

  // Gives the first clean something to delete; the second then runs with the folder gone, which
  // remove_all does not treat as an error.
  PutFile(engine.ChunkCachePath(H('e')), "x");
  engine.CleanChunkCache();
  EXPECT_FALSE(fs::exists(engine.ChunkCacheDir()));
  EXPECT_NO_THROW(engine.CleanChunkCache()) << "nothing to delete";
}

class PrefetchTest : public UpdateEngineChunksTest {
 protected:
  // n chunks of distinct sizes; returns the list and fills plaintexts.
  std::vector<MissingChunk> Chunks(int n) {
    std::vector<MissingChunk> chunks;
    for (int i = 0; i < n; ++i) {
      // Size and seed both change with i, so a mix-up between two chunks shows in the byte counts
      // or in the cached text.
      std::string text = TolvarTest::PatternBytes(100 + i, static_cast<unsigned>(i + 1));
      chunks.push_back({source->PutChunk(text), static_cast<std::int32_t>(text.size())});
      plaintexts.push_back(text);
      // Adds to the fixture's total, as the line above adds to plaintexts; a test that calls this
      // again for a new round must reset both first.
      total += static_cast<std::int64_t>(text.size());
    }
    return chunks;
  }
  std::vector<std::string> plaintexts;
  std::int64_t total = 0;
  std::mutex reports_mutex;
  std::vector<UpdateProgress> reports;
  UpdateProgressSink sink = [this](const UpdateProgress& p) {
    // The sink runs on the download workers, so the vector needs the lock. Tests read reports
    // without it, once PrefetchChunks has returned and its threads are joined.
    std::lock_guard lock(reports_mutex);
    reports.push_back(p);
  };
};

TEST_F(PrefetchTest, DownloadsEveryMissingChunkOnceWithBoundedParallelism) {
  struct Case {
    std::int32_t parallelism;
    int peak;
  };
  // The peak is max(1, parallelism): 0 and -3 both fall back to a single worker, and 3 gives
  // three.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{-3, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.parallelism);
    // A new root for each case, because cache files left by the case before would be skipped and
    // not downloaded. The new source starts its request counts afresh in the same way.
    TempDir fresh;
    source = std::make_shared<FakeContentSource>();
    source->HoldUntilInFlight = c.peak;
    plaintexts.clear();
    reports.clear();
    total = 0;
    auto chunks = Chunks(9);
    UpdateEngine engine = MakeEngine(fresh / "root");
    engine.PrefetchChunks(chunks, total, c.parallelism, sink, {});

    EXPECT_EQ(source->PeakInFlight(), c.peak);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(source->Requests(Publishing::CdnKeys::Chunk(chunks[i].Hash)), 1);
      EXPECT_EQ(TolvarTest::ReadFileText(engine.ChunkCachePath(chunks[i].Hash)), plaintexts[i]);
    }
    // One report for each download and none at zero bytes: the opening report comes from the
    // caller that wraps the prefetch, not from PrefetchChunks.
    ASSERT_EQ(reports.size(), chunks.size());
    std::int64_t largest = 0;
    for (const auto& r : reports) {
      EXPECT_EQ(r.Phase, DownloadPhase);
      EXPECT_EQ(r.TotalBytes, total);
      EXPECT_DOUBLE_EQ(r.Fraction.value_or(-1), static_cast<double>(r.BytesReceived) / static_cast<double>(total));
      // The last report to arrive need not carry the highest count when several threads report, so
      // the maximum is compared with the total.
      largest = std::max(largest, r.BytesReceived);
    }
    EXPECT_EQ(largest, total);
  }
}

TEST_F(PrefetchTest, ChunksAlreadyCachedAreNeitherFetchedNorCounted) {
  auto chunks = Chunks(3);
  UpdateEngine engine = MakeEngine();
  // A file at the cache path is enough for the prefetch to pass the chunk over, whatever the file
  // holds.
  PutFile(engine.ChunkCachePath(chunks[1].Hash), "left by someone else");
  engine.PrefetchChunks(chunks, total, 2, sink, {});
  EXPECT_EQ(source->ChunkRequests(), 2);
  ASSERT_EQ(reports.size(), 2u);
  // Two reports may arrive in either order. The larger one lacks the cached chunk's size, because
  // that chunk is in the announced total but was never downloaded.
  EXPECT_EQ(std::max(reports[0].BytesReceived, reports[1].BytesReceived), total - chunks[1].Size)
      << "the count ends below the total";

  reports.clear();
  // An empty list returns before any worker runs, so the sink hears nothing.
  engine.PrefetchChunks({}, 0, 2, sink, {});
  EXPECT_TRUE(reports.empty());

  // A total of 0 announced: reports carry it and no fraction.
  engine.CleanChunkCache();
  // The cache was just emptied, so this chunk is downloaded again and a report is sent; the
  // fraction is left out because it would divide by zero.
  engine.PrefetchChunks({chunks[0]}, 0, 1, sink, {});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].TotalBytes, 0);
  EXPECT_FALSE(reports[0].Fraction.has_value());
}

TEST_F(PrefetchTest, EveryChunkRunsToItsEndThenTheEarliestFailureInListOrderIsRaised) {
  auto chunks = Chunks(8);
  // Final failures (a bad stored flag) at positions 5 and 2; the one at 2 must win
  // although the chunk at 5 may fail first in time.
  auto bad_flag = [](const char* which) {
    return std::make_exception_ptr(Abstractions::TolvarException(which));
  };
  source->Fail(Publishing::CdnKeys::Chunk(chunks[5].Hash), bad_flag("five"));
  source->Fail(Publishing::CdnKeys::Chunk(chunks[2].Hash), bad_flag("two"));
  // Chunk 2 is held until chunk 5 has been asked for (and refused).
  const std::string five = Publishing::CdnKeys::Chunk(chunks[5].Hash);
  // The wait can end only because there are four workers: while one is held at chunk 2, the others
  // go on through 3 and 4 to 5. A single worker would never get there.
  source->OnRequest = [&](const std::string& key) {
    if (key == Publishing::CdnKeys::Chunk(chunks[2].Hash)) {
      EXPECT_TRUE(TolvarTest::WaitUntil([&] { return source->Requests(five) > 0; }));
    }
  };
  UpdateEngine engine = MakeEngine();
  try {
    engine.PrefetchChunks(chunks, total, 4, sink, {});
    ADD_FAILURE() << "no error";
  } catch (const Abstractions::TolvarException& e) {
    EXPECT_STREQ(e.what(), "two");
  }
  // Chunks 6 and 7 come after both failures in the list and are cached all the same, because a
  // failed download does not end the run.
  for (std::size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(fs::exists(engine.ChunkCachePath(chunks[i].Hash)), i != 2 && i != 5) << i;
}

TEST_F(PrefetchTest, AStopEndsTheRemainingChunksWithTheCancellationError) {
  auto chunks = Chunks(6);
  std::stop_source stop;
  std::atomic<int> asked{0};
  source->OnRequest = [&](const std::string& key) {
    ++asked;
    // The stop arrives while chunk 1 is being requested, when chunk 0 is already in the cache.
    if (key == Publishing::CdnKeys::Chunk(chunks[1].Hash)) stop.request_stop();
  };
  UpdateEngine engine = MakeEngine();
  // One worker makes the order fixed: chunk 0 finishes before chunk 1 is asked for, so the state
  // at the stop is the same on every run.
  EXPECT_THROW(engine.PrefetchChunks(chunks, total, 1, sink, stop.get_token()), Core::OperationCanceledException);
  EXPECT_TRUE(fs::exists(engine.ChunkCachePath(chunks[0].Hash)));
  // The two requests are for chunks 0 and 1. Chunks 2 to 5 are still taken from the list, but each
  // ends at the stop check before it reaches the source.
  EXPECT_EQ(asked, 2) << "nothing is requested after the stop";
}

}  // namespace
