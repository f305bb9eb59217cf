#pragma once
// The options of one update run.

#include <cstdint>

namespace TolvarExpress::Engine {

// The processors this process may run on (its CPU affinity, not the
// machine's total); at least 1.
int AvailableProcessorCount();

// max(1, processors / 2): half the processors, so downloads leave room for
// hashing and decompression.
std::int32_t DownloadParallelismFor(int processors);

// The byte cap of a download to a file whose release states declared_size (0
// or less: not stated): that size, else max_download_bytes.
constexpr std::int64_t DownloadCapFor(std::int64_t declared_size, std::int64_t max_download_bytes) {
  return declared_size > 0 ? declared_size : max_download_bytes;
}

struct UpdateOptions {
  // A release with a lower release sequence on the same channel may be installed.
  bool AllowRollback = false;
  // 8 GiB: the default of MaxDownloadBytes.
  static constexpr std::int64_t DefaultMaxDownloadBytes = 8LL * 1024 * 1024 * 1024;

  // Upper bound of concurrent chunk downloads on the package path.
  std::int32_t DownloadParallelism = DownloadParallelismFor(AvailableProcessorCount());
  // The most bytes a download to a file (application archive, bootstrapper
  // artifact) may bring when its release does not state its size; one with a
  // stated size stops one byte past that size.
  std::int64_t MaxDownloadBytes = DefaultMaxDownloadBytes;

  // Default options as a machine with this many processors gets them.
  static UpdateOptions ForProcessors(int processors) {
    UpdateOptions options;
    options.DownloadParallelism = DownloadParallelismFor(processors);
    return options;
  }

  friend bool operator==(const UpdateOptions&, const UpdateOptions&) = default;
};

}  // namespace TolvarExpress::Engine
