// The chunk side of the package path: the index of chunks inside installed
// files, the chunk cache, the parallel prefetch and the parallel rebuild that
// overlaps it.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/core/exceptions.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/update/chunk_assembler.hpp"
#include "engine/update/update_engine.hpp"

namespace TolvarExpress::Engine {
namespace {

// Runs task(i) for every i below count on max(1, parallelism) threads, the
// caller's among them, taking indices in order. With stop_after_failure, no
// index past a failed one is started. Returns the failure of the earliest
// failed index, or none.
template <class Task>
std::exception_ptr RunInOrder(std::size_t count, std::int32_t parallelism, bool stop_after_failure, Task task) {
  // Leaving here on an empty list also keeps `workers - 1` below from wrapping around at zero
  // workers.
  if (count == 0) return nullptr;
  // Capped by count so that no thread starts without a task: parallelism 8 with 3 tasks gives 3
  // workers, two in the pool and the caller.
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, parallelism)), count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
  std::vector<std::exception_ptr> failures(count);
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      // Only indices above the failed one are dropped. If 4 fails while 3 has been taken but not
      // started, 3 still runs, because its failure would be the earlier one to report.
      if (stop_after_failure && i > first_failed.load()) return;
      try {
        task(i);
      } catch (...) {
        // Each index has a slot of its own, so the workers write here without a lock.
        failures[i] = std::current_exception();
        // Lowers first_failed to the smallest failed index. A failed exchange reloads seen, so the
        // loop ends once i is stored or a smaller index is there: 5 then 2 leaves 2, and 2 then 5
        // also leaves 2.
        for (std::size_t seen = first_failed.load(); i < seen && !first_failed.compare_exchange_weak(seen, i);) {
        }
      }
    }
  };
  {
    // The closing brace of this block joins the pool, so failures is read only after every worker
    // has ended.
    std::vector<std::jthread> pool;
    pool.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
  }
  for (const auto& failure : failures)
    if (failure) return failure;
  return nullptr;
}

// The missing chunks, downloading on threads of their own while files are
// rebuilt; a rebuild asks Await before it looks for a chunk, and waits there
// while that chunk is still on its way.
class ChunkPrefetch {
 public:
  // With nothing to download no thread starts and no progress is sent; Await and Finish then
  // return at once. The engine and the progress sink are held by reference and must outlive this
  // object.
  ChunkPrefetch(UpdateEngine& engine, std::vector<MissingChunk> chunks, std::int64_t total, std::int32_t parallelism,
                const UpdateProgressSink& progress, std::stop_token token)
      : chunks_(std::move(chunks)) {
    if (chunks_.empty()) return;
    // Filled before the thread starts, so Await can tell a chunk on its way from one that is not
    // being downloaded. No key is added later, which keeps the iterator in Await valid while it
    // waits.
    for (const auto& chunk : chunks_) states_.emplace(chunk.Hash, State::Pending);
    if (progress) progress(UpdateProgress{std::string(DownloadPhase), std::nullopt, 0, total, std::nullopt});
    thread_ = std::jthread([this, &engine, total, parallelism, &progress, token] {
      try {
        engine.PrefetchChunks(chunks_, total, parallelism, progress, token,
                              [this](const std::string& hash, bool cached) { Settle(hash, cached); });
      } catch (...) {
        failure_ = std::current_exception();
      }
      // A chunk the prefetch never settled, say because it threw before reaching it, would leave
      // its waiters asleep for good; marking it failed wakes them.
      std::lock_guard lock(mutex_);
      for (auto& [hash, state] : states_)
        if (state == State::Pending) state = State::Failed;
      changed_.notify_all();
    });
  }

  // Returns at once for a hash outside the missing list. Otherwise it returns when the chunk is
  // cached, and throws when its download failed or a stop was requested.
  void Await(const std::string& hash, std::stop_token token) {
    std::unique_lock lock(mutex_);
    auto found = states_.find(hash);
    if (found == states_.end()) return;
    // The wait also ends on a stop with the chunk still pending, so the stop is checked before the
    // state is read.
    changed_.wait(lock, token, [&] { return found->second != State::Pending; });
    Core::ThrowIfStopRequested(token);
    // The prefetch raises this chunk's own failure once it ends.
    if (found->second == State::Failed)
      throw Core::InvalidOperationException("The chunk's download failed: " + hash);
  }

  // Waits for the prefetch's end; raises its failure.
  void Finish() {
    if (thread_.joinable()) thread_.join();
    // Read without the lock: the join above has already ended the only thread that writes it.
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  enum class State { Pending, Cached, Failed };

  // Called on the download workers; wakes all waiters, since several rebuilds may wait for
  // different chunks or for the same one.
  void Settle(const std::string& hash, bool cached) {
    std::lock_guard lock(mutex_);
    states_[hash] = cached ? State::Cached : State::Failed;
    changed_.notify_all();
  }

  const std::vector<MissingChunk> chunks_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, State, NameComparer> states_;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace

void UpdateEngine::StageRelease(MissingChunkScan scan, CallTransaction& txn, const UpdateOptions& options,
                                const UpdateProgressSink& progress, std::stop_token token) {
  // Declared ahead of the assembler, whose callback refers to it. Downloads and rebuilds each get
  // DownloadParallelism workers, so both sets can run at the same time.
  ChunkPrefetch prefetch(*this, std::move(scan.Missing), scan.Total, options.DownloadParallelism, progress, token);
  try {
    ChunkAssembler assembler(content_, txn.Local, std::move(scan.AllSizes), ChunkCacheDir(), log_, seams_.RetryWaiter,
                             [&](const std::string& hash, std::stop_token stop) { prefetch.Await(hash, stop); });
    RebuildFiles(txn.Rebuilds, assembler, txn.Staging, options.DownloadParallelism, token);
  } catch (...) {
    prefetch.Finish();  // a failed download comes first, as when it ended before the rebuild began
    throw;
  }
  // Needed even when every rebuild succeeded: a failed download no rebuild waited for must still
  // fail the call before the apply phase is announced.
  prefetch.Finish();
  if (progress) progress(UpdateProgress{std::string(ApplyPhase), std::nullopt, 0, std::nullopt, std::nullopt});
}

void UpdateEngine::RebuildFiles(const std::vector<RebuildJob>& jobs, ChunkAssembler& assembler,
                                Transaction::StagingArea& staging, std::int32_t parallelism, std::stop_token token) {
  // The jobs share one assembler and one staging area across threads, and each job writes to its
  // own staged name.
  std::exception_ptr failure = RunInOrder(jobs.size(), parallelism, true, [&](std::size_t i) {
    assembler.Reassemble(*jobs[i].File, staging, jobs[i].StagedName, token);
  });
  if (failure) std::rethrow_exception(failure);
}

// Works from the recorded manifests and does not read the files' contents, so an entry says where
// a chunk should lie, not that its bytes are still there.
LocalChunkIndex UpdateEngine::BuildLocalChunkIndex(const Manifests::LocalInstallState& installed) const {
  LocalChunkIndex index;
  for (const auto& [name, package] : installed.Packages) {
    if (!package.Manifest) continue;
    const Manifests::PackageManifest& manifest = *package.Manifest;
    ChunkSizes sizes;
    AddChunkSizes(sizes, manifest);
    for (const auto& file : manifest.Files) {
      const std::string path = paths_.ResolveInstalledFile(manifest.TargetRoot, file.Path);
      // Start of the current region within the installed file. It advances past skipped regions
      // too: a partial region of 30 bytes followed by a whole chunk of 50 puts that chunk at 30
      // and the next region at 80.
      std::int64_t position = 0;
      for (const auto& region : file.Regions) {
        auto size = sizes.find(region.Chunk);
        // Only a region covering its chunk from first byte to last is indexed; a region whose
        // chunk has no recorded size is passed over.
        if (region.Offset == 0 && size != sizes.end() && region.Length == size->second)
          index.emplace(region.Chunk, ChunkSource{path, position, region.Length});  // the first sighting wins
        position += region.Length;
      }
    }
  }
  return index;
}

std::string UpdateEngine::ChunkCacheDir() const {
  return (std::filesystem::path(paths_.CacheDir()) / std::string(ChunkCacheFolderName)).string();
}

std::string UpdateEngine::ChunkCachePath(std::string_view hash) const {
  return ChunkCacheFileFor(ChunkCacheDir(), hash);
}

void UpdateEngine::CleanChunkCache() const {
  const std::string folder = ChunkCacheDir();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) {
    log_->Warning(CacheCleanFailedTemplate, {{"Folder", folder}},
                  Core::MakeErrnoError(ec.value(), "delete folder", folder));
  }
}

void UpdateEngine::PrefetchChunks(const std::vector<MissingChunk>& chunks, std::int64_t total_bytes,
                                  std::int32_t parallelism, const UpdateProgressSink& progress, std::stop_token token,
                                  const std::function<void(const std::string& hash, bool cached)>& settled) {
  std::atomic<std::int64_t> downloaded{0};
  auto fetch = [&](const MissingChunk& chunk) {
    Core::ThrowIfStopRequested(token);
    const std::string path = ChunkCachePath(chunk.Hash);
    // A chunk already cached counts as success but adds nothing to downloaded, so the reported
    // bytes can end below total_bytes.
    if (CacheFileExists(path)) return;
    std::vector<std::byte> plaintext =
        DownloadChunkPlaintext(*content_, Publishing::CdnKeys::Chunk(chunk.Hash), chunk.Hash, chunk.Size, *log_,
                               ChunkRetryAttempts, seams_.RetryWaiter, token);
    WriteCacheFile(path, plaintext, token);
    // fetch_add returns the earlier value, so the chunk's own size is added again to give the sum
    // including it. Reports from different threads may arrive out of order.
    const std::int64_t n = downloaded.fetch_add(chunk.Size) + chunk.Size;
    if (progress) {
      std::optional<double> fraction;
      if (total_bytes > 0) fraction = static_cast<double>(n) / static_cast<double>(total_bytes);
      progress(UpdateProgress{std::string(DownloadPhase), std::nullopt, n, total_bytes, fraction});
    }
  };
  // Failures do not stop the list, so the other chunks still reach the cache and a later call
  // finds them there. After a stop, each remaining chunk ends at the check at the top of fetch.
  std::exception_ptr failure = RunInOrder(chunks.size(), parallelism, false, [&](std::size_t i) {
    try {
      fetch(chunks[i]);
    } catch (...) {
      // Told before the rethrow, so a rebuild waiting for this chunk fails now and not after the
      // whole list has run.
      if (settled) settled(chunks[i].Hash, false);
      throw;
    }
    // Comes after the cache file is written or found, so whoever is woken by it can read the chunk
    // from the cache.
    if (settled) settled(chunks[i].Hash, true);
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace TolvarExpress::Engine
