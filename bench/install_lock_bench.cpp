// The cost of one uncontended install-lock round (create, lock, check the
// inode, unlink, close): what every bootstrap run pays once, and what bounds
// the hand-over rate between processes.

#include <benchmark/benchmark.h>

#include <chrono>

#include "engine/locking/install_lock.hpp"
#include "test-support/temp_dir.hpp"

namespace {

void BM_InstallLockAcquireRelease(benchmark::State& state) {
  TolvarTest::TempDir dir;
  auto lock_file = dir / "install.lock";
  for (auto _ : state) {
    auto lock = TolvarExpress::Locking::InstallLock::Acquire(lock_file, std::chrono::milliseconds(0));
    lock.Dispose();
  }
}
BENCHMARK(BM_InstallLockAcquireRelease);

}  // namespace

BENCHMARK_MAIN();
