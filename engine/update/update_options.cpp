#include "engine/update/update_options.hpp"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <thread>

namespace TolvarExpress::Engine {

int AvailableProcessorCount() {
  // The mask is sized for the machine: a fixed cpu_set_t stops at 1024 CPUs.
  const int configured = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  for (int size = std::max(configured, 1024);; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    if (errno != EINVAL || size > (1 << 20)) break;  // EINVAL: the kernel's mask is larger
  }
  return configured;
}

std::int32_t DownloadParallelismFor(int processors) { return std::max(1, processors / 2); }

}  // namespace TolvarExpress::Engine
