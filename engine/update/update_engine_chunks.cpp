// The chunk side of the package path: the index of chunks inside installed
// files, the chunk cache and the parallel prefetch.

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "engine/core/exceptions.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/update/update_engine.hpp"

namespace TolvarExpress::Engine {

LocalChunkIndex UpdateEngine::BuildLocalChunkIndex(const Manifests::LocalInstallState& installed) const {
  LocalChunkIndex index;
  for (const auto& [name, package] : installed.Packages) {
    if (!package.Manifest) continue;
    const Manifests::PackageManifest& manifest = *package.Manifest;
    ChunkSizes sizes;
    for (const auto& chunk : manifest.Chunks) sizes.emplace(chunk.Hash, chunk.Size);
    for (const auto& file : manifest.Files) {
      const std::string path = paths_.ResolveInstalledFile(manifest.TargetRoot, file.Path);
      std::int64_t position = 0;
      for (const auto& region : file.Regions) {
        auto size = sizes.find(region.Chunk);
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
                                  std::int32_t parallelism, const UpdateProgressSink& progress,
                                  std::stop_token token) {
  if (chunks.empty()) return;
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, parallelism)), chunks.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> downloaded{0};
  std::vector<std::exception_ptr> failures(chunks.size());

  auto fetch = [&](const MissingChunk& chunk) {
    Core::ThrowIfStopRequested(token);
    const std::string path = ChunkCachePath(chunk.Hash);
    if (CacheFileExists(path)) return;
    std::vector<std::byte> plaintext =
        DownloadChunkPlaintext(*content_, Publishing::CdnKeys::Chunk(chunk.Hash), chunk.Hash, chunk.Size, *log_,
                               ChunkRetryAttempts, RetryWaiter, token);
    WriteCacheFile(path, plaintext, token);
    const std::int64_t n = downloaded.fetch_add(chunk.Size) + chunk.Size;
    if (progress) {
      std::optional<double> fraction;
      if (total_bytes > 0) fraction = static_cast<double>(n) / static_cast<double>(total_bytes);
      progress(UpdateProgress{std::string(DownloadPhase), std::nullopt, n, total_bytes, fraction});
    }
  };
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < chunks.size(); i = next.fetch_add(1)) {
      try {
        fetch(chunks[i]);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };

  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();  // the calling thread is the first worker
  pool.clear();

  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace TolvarExpress::Engine
