// A mirror that answers a chunk with an endless body (or one declared as
// 1 TiB): what the chunk download costs before it gives the body up. Counters
// per attempt: the body bytes the client received, the bytes the host managed
// to send, and the growth of the process's peak resident memory over the
// whole call. The host runs in this process (its threads and socket buffers
// count in the memory figure too), so the memory figure is an upper bound
// on the client's.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/content/http_client.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/core/logger.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/update/chunk_download.hpp"
#include "test-support/endless_body_host.hpp"
#include "test-support/wait_until.hpp"

namespace {

using namespace TolvarExpress;

// Resets the peak resident size to the current one, so the next reading
// covers only what follows.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
  return 0;
}

void BM_EndlessChunkBody(benchmark::State& state) {
  const bool declared = state.range(0) != 0;
  TolvarTest::EndlessBodyHost host;
  auto http = std::make_shared<Content::HttpClient>();
  Content::HttpContentSource source(host.Host(), http, "http");
  Core::CapturingLogger log;
  const std::string hash(64, 'a');
  const std::string key = (declared ? "declared/" : "endless/") + Publishing::CdnKeys::Chunk(hash);
  double growth_kib = 0;
  for (auto _ : state) {
    ResetPeakRss();
    const double before = StatusKiB("VmRSS:");
    try {
      Engine::DownloadChunkPlaintext(source, key, hash, 4096, log, Engine::ChunkRetryAttempts,
                                     [](std::chrono::milliseconds, std::stop_token) {}, {});
      state.SkipWithError("the endless body was accepted");
      return;
    } catch (const Abstractions::HashMismatchException&) {
    }
    growth_kib = std::max(growth_kib, StatusKiB("VmHWM:") - before);
  }
  // The host's count is final once every body it started has ended.
  TolvarTest::WaitUntil([&] { return host.BodiesEnded() == host.Requests(); });
  const double attempts = static_cast<double>(host.Requests());
  state.counters["received_B_per_attempt"] = static_cast<double>(http->BodyBytesAccepted()) / attempts;
  state.counters["host_sent_B_per_attempt"] = static_cast<double>(host.BytesSent()) / attempts;
  state.counters["peak_rss_growth_KiB"] = growth_kib;
}

}  // namespace

BENCHMARK(BM_EndlessChunkBody)->Arg(0)->Arg(1)->ArgName("declared")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK_MAIN();
