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

struct UpdateOptions {
  // A release with a lower release sequence on the same channel may be installed.
  bool AllowRollback = false;
  // Upper bound of concurrent chunk downloads on the package path.
  std::int32_t DownloadParallelism = DownloadParallelismFor(AvailableProcessorCount());

  // Default options as a machine with this many processors gets them.
  static UpdateOptions ForProcessors(int processors) {
    UpdateOptions options;
    options.DownloadParallelism = DownloadParallelismFor(processors);
    return options;
  }

  friend bool operator==(const UpdateOptions&, const UpdateOptions&) = default;
};

}  // namespace TolvarExpress::Engine
