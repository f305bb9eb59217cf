// The installer's per-event costs on the progress path: a throttled progress
// update that is dropped or let through, and one log event written to disk
// unbuffered through the rolling file sink.
#include <benchmark/benchmark.h>

#include <atomic>

#include "Quarn.Installer/services/app_log.hpp"
#include "Quarn.Installer/services/debounce_fn.hpp"
#include "test-support/temp_dir.hpp"

namespace {

void BM_ThrottleDroppedCall(benchmark::State& state) {
  Quarn::DebounceFn throttle(1'000'000);
  auto run = throttle.Wrap();
  int runs = 0;
  for (auto _ : state) run([&] { ++runs; });
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_ThrottleDroppedCall);

void BM_ThrottlePassedCall(benchmark::State& state) {
  Quarn::DebounceFn throttle(0);
  auto run = throttle.Wrap();
  int runs = 0;
  for (auto _ : state) run([&] { ++runs; });
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_ThrottlePassedCall);

void BM_LogEventToDisk(benchmark::State& state) {
  TolvarTest::TempDir root;
  auto logger = Quarn::AppLog::Configure(root.Path());
  std::int64_t bytes = 0;
  for (auto _ : state) {
    logger->Debug("Downloaded {Bytes} of {Total} for {Key}",
                  {{"Bytes", 123456789}, {"Total", 987654321}, {"Key", "chunks/ab/abcdef0123456789"}});
    bytes += 100;
  }
  state.SetItemsProcessed(state.iterations());
  Quarn::AppLog::CloseAndFlush();
}
BENCHMARK(BM_LogEventToDisk);

}  // namespace

BENCHMARK_MAIN();
