// Downloads from nginx on 127.0.0.1: HttpContentSource::DownloadToFile beside
// the `curl` command-line tool fetching the same object from the same server,
// in the same run. Objects of 64 MiB and 1 GiB show that the download's peak
// resident memory does not grow with the object's size. Destinations go to
// /dev/shm when it exists (set TOLVAR_BENCH_DEST to measure another disk), so
// both clients are measured on their transfer and not on the disk. The
// closing lines give the throughput ratio and the peak memory per size; the
// alternating run gives the ratios with the three clients taking turns.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/content/background_hasher.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/content/transfer_buffer.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "test-support/nginx_host.hpp"
#include "test-support/temp_dir.hpp"

extern char** environ;

namespace {

using TolvarExpress::Content::HttpClient;
using TolvarExpress::Content::HttpContentSource;
using TolvarExpress::Content::TransferBuffer;
constexpr std::int64_t MiB = std::int64_t{1} << 20;

std::string ObjectKey(std::int64_t mib) { return "objects/" + std::to_string(mib) + "m.bin"; }

struct Server {
  TolvarTest::TempDir files;
  std::filesystem::path dest_root;
  std::unique_ptr<TolvarTest::NginxHost> nginx;
  std::map<std::int64_t, std::string> hashes;

  Server() {
    const char* dest = std::getenv("TOLVAR_BENCH_DEST");
    dest_root = dest ? std::filesystem::path(dest)
                     : (std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                  : files.Path());
    dest_root /= "tolvar-download-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dest_root);
    for (std::int64_t mib : {64, 1024}) {
      auto path = files / "www" / ObjectKey(mib);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      std::vector<std::uint64_t> block(MiB / 8);
      std::uint64_t x = 0x9e3779b97f4a7c15ull + static_cast<std::uint64_t>(mib);
      for (std::int64_t written = 0; written < mib * MiB; written += MiB) {
        for (auto& word : block) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          word = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()), MiB);
      }
      out.close();
      hashes[mib] = TolvarExpress::Crypto::Sha256Hasher::HashFile(path);
    }
    nginx = std::make_unique<TolvarTest::NginxHost>(files / "www");
  }
  ~Server() {
    std::error_code ec;
    std::filesystem::remove_all(dest_root, ec);
  }
};

Server& TheServer() {
  static Server server;
  return server;
}

// Resets the peak resident size to the current one, so the next reading
// covers only what follows.
void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double StatusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}
double PeakRssMiB() { return StatusMiB("VmHWM:"); }
double RssMiB() { return StatusMiB("VmRSS:"); }

std::map<std::string, double> g_throughput;  // "ours/1024", "curl/1024" -> MiB/s
std::map<std::int64_t, double> g_peak_rss;    // whole process, during the download
std::map<std::int64_t, double> g_rss_growth;  // above the resident size before it

void BM_DownloadToFile(benchmark::State& state) {
  Server& server = TheServer();
  const std::int64_t mib = state.range(0);
  const bool verify = state.range(1) != 0;
  HttpContentSource source(server.nginx->Host(), std::make_shared<HttpClient>(), "http");
  const auto dest = server.dest_root / "ours.bin";
  double peak = 0;
  double growth = 0;
  for (auto _ : state) {
    ResetPeakRss();
    const double before = RssMiB();
    source.DownloadToFile(ObjectKey(mib), dest,
                          verify ? std::optional<std::string>(server.hashes[mib]) : std::nullopt, nullptr, {});
    peak = std::max(peak, PeakRssMiB());
    growth = std::max(growth, PeakRssMiB() - before);
    state.PauseTiming();
    std::filesystem::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * mib * MiB);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_growth_MiB"] = growth;
  if (!verify) g_peak_rss[mib] = peak;
  if (!verify) g_rss_growth[mib] = growth;
}

// Runs the curl command-line tool to fetch url into dest; false when it
// could not be started or failed.
bool RunCurl(const std::string& url, const std::string& dest) {
  std::vector<std::string> args = {"curl", "-s", "-S", "-f", "-o", dest, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CurlCommandLine(benchmark::State& state) {
  Server& server = TheServer();
  const std::int64_t mib = state.range(0);
  const std::string dest = (server.dest_root / "curl.bin").string();
  const std::string url = server.nginx->BaseUrl() + "/" + ObjectKey(mib);
  for (auto _ : state) {
    if (!RunCurl(url, dest)) {
      state.SkipWithError("curl failed");
      return;
    }
    state.PauseTiming();
    std::filesystem::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * mib * MiB);
}

// The three clients taking turns on the same object within each iteration
// (with the hash check, without it, curl), so that a machine whose load
// changes during the run weighs on all three alike. Counters: MiB/s of each,
// and the two ratios to curl.
void BM_Alternating(benchmark::State& state) {
  Server& server = TheServer();
  const std::int64_t mib = state.range(0);
  HttpContentSource source(server.nginx->Host(), std::make_shared<HttpClient>(), "http");
  const auto ours = server.dest_root / "ours.bin";
  const std::string curl = (server.dest_root / "curl.bin").string();
  const std::string url = server.nginx->BaseUrl() + "/" + ObjectKey(mib);
  using Clock = std::chrono::steady_clock;
  double hashed_s = 0, plain_s = 0, curl_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    source.DownloadToFile(ObjectKey(mib), ours, server.hashes[mib], nullptr, {});
    auto t1 = Clock::now();
    std::filesystem::remove(ours);
    auto t2 = Clock::now();
    source.DownloadToFile(ObjectKey(mib), ours, std::nullopt, nullptr, {});
    auto t3 = Clock::now();
    std::filesystem::remove(ours);
    auto t4 = Clock::now();
    if (!RunCurl(url, curl)) {
      state.SkipWithError("curl failed");
      return;
    }
    auto t5 = Clock::now();
    std::filesystem::remove(curl);
    hashed_s += std::chrono::duration<double>(t1 - t0).count();
    plain_s += std::chrono::duration<double>(t3 - t2).count();
    curl_s += std::chrono::duration<double>(t5 - t4).count();
  }
  const double total = static_cast<double>(state.iterations() * mib);
  state.counters["hash_MiBps"] = total / hashed_s;
  state.counters["nohash_MiBps"] = total / plain_s;
  state.counters["curl_MiBps"] = total / curl_s;
  state.counters["ratio_hash"] = curl_s / hashed_s;
  state.counters["ratio_nohash"] = curl_s / plain_s;
}

// The hash thread alone: 1 GiB of blocks submitted as fast as the caller can
// fill them (a memcpy each), against the same bytes hashed inline.
void BM_BackgroundHasher(benchmark::State& state) {
  const bool background = state.range(0) != 0;
  std::vector<std::byte> source(TransferBuffer::Size, std::byte{0x5a});
  for (auto _ : state) {
    if (background) {
      TolvarExpress::Content::BackgroundHasher hasher;
      for (std::int64_t done = 0; done < 1024 * MiB; done += TransferBuffer::Size) {
        auto block = hasher.Acquire();
        std::memcpy(block.data(), source.data(), TransferBuffer::Size);
        hasher.Submit(TransferBuffer::Size);
      }
      benchmark::DoNotOptimize(hasher.FinishHex());
    } else {
      TolvarExpress::Crypto::IncrementalSha256 hasher;
      TransferBuffer block;
      for (std::int64_t done = 0; done < 1024 * MiB; done += TransferBuffer::Size) {
        std::memcpy(block.Span().data(), source.data(), TransferBuffer::Size);
        hasher.Update(block.Span());
      }
      benchmark::DoNotOptimize(hasher.FinishHex());
    }
  }
  state.SetBytesProcessed(state.iterations() * 1024 * MiB);
}

// Records each run's throughput so the ratio can be printed at the end.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.aggregate_name != "") continue;
      g_throughput[run.benchmark_name()] = it->second.value / double(MiB);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_DownloadToFile)
    ->ArgsProduct({{64, 1024}, {0, 1}})
    ->ArgNames({"MiB", "verify"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_CurlCommandLine)->Arg(64)->Arg(1024)->ArgName("MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BackgroundHasher)->Arg(0)->Arg(1)->ArgName("background")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Alternating)->Arg(1024)->ArgName("MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!TolvarTest::NginxHost::Available()) {
    std::fprintf(stderr, "nginx is not installed\n");
    return 1;
  }
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  for (std::int64_t mib : {64, 1024}) {
    const std::string size = std::to_string(mib);
    double ours = g_throughput["BM_DownloadToFile/MiB:" + size + "/verify:0/iterations:3/real_time"];
    double ours_verified = g_throughput["BM_DownloadToFile/MiB:" + size + "/verify:1/iterations:3/real_time"];
    double curl = g_throughput["BM_CurlCommandLine/MiB:" + size + "/iterations:3/real_time"];
    if (ours > 0 && curl > 0)
      std::printf("%4lld MiB: DownloadToFile %.0f MiB/s (with hash check %.0f MiB/s), curl %.0f MiB/s, ratio %.2f "
                  "(with hash check %.2f); "
                  "peak RSS %.1f MiB (%.2f MiB above the size before the download)\n",
                  static_cast<long long>(mib), ours, ours_verified, curl, ours / curl, ours_verified / curl, g_peak_rss[mib],
                  g_rss_growth[mib]);
  }
  benchmark::Shutdown();
  return 0;
}
