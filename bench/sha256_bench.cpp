// SHA-256 of a 1 GiB file through Sha256Hasher::HashFile beside the
// `openssl dgst -sha256` command on the same file, in the same run. The file
// is created in a temporary folder, read once to warm the page cache, and
// deleted at the end. The closing line gives the throughput ratio.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/crypto/sha256_hasher.hpp"
#include "test-support/temp_dir.hpp"

// Compares hashing inside this process with a spawned openssl command, both reading one large file
// that is built on first use. Each benchmark adds its own wall time and byte count to a total that
// outlives the single run, and main turns the two totals into the closing ratio once all runs are
// over.
extern char** environ;

namespace {

using TolvarExpress::Crypto::Sha256Hasher;
constexpr std::int64_t kFileSize = std::int64_t{1} << 30;

struct BigFile {
  TolvarTest::TempDir dir;
  // Depends on dir being declared first, since members are initialised in declaration order.
  std::string path = (dir / "one-gib.bin").string();

  BigFile() {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // The shifts and xors below would keep a zero state at zero, so the start must be non-zero.
    // Being fixed, it gives the same file content on each run.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    // 1 << 17 words of 8 bytes make 1 MiB, so 1024 blocks reach kFileSize exactly.
    for (std::int64_t written = 0; written < kFileSize; written += 1 << 20) {
      for (auto& word : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        word = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    // Pushes buffered bytes out before the file is hashed. A failed write leaves the stream in a
    // failed state, so this one check covers the whole loop.
    if (!out.flush()) throw std::runtime_error("cannot write the benchmark file");
    Sha256Hasher::HashFile(path);  // warm the page cache
  }
};

// Built by the first caller, before its timed loop starts, then shared by the later runs.
BigFile& File() {
  static BigFile file;
  return file;
}

struct Measured {
  double seconds = 0;
  std::int64_t bytes = 0;
  double Throughput() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};
// These add up over both registrations: 2 runs of 3 iterations make 6 GiB for each side when
// nothing is filtered out.
Measured hasher_run;
Measured openssl_run;

int RunOpenssl(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the printed digest out of the benchmark report.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"openssl", "dgst", "-sha256", path.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly; on failure there is no child to wait for.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_HashFile_1GiB(benchmark::State& state) {
  const std::string& path = File().path;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Sha256Hasher::HashFile(path));
    hasher_run.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    hasher_run.bytes += kFileSize;
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_OpensslDgst_1GiB(benchmark::State& state) {
  const std::string& path = File().path;
  for (auto _ : state) {
    // The span covers starting the process and waiting for its exit as well as the hashing.
    auto start = std::chrono::steady_clock::now();
    if (RunOpenssl(path) != 0) {
      state.SkipWithError("openssl dgst failed");
      return;
    }
    openssl_run.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    openssl_run.bytes += kFileSize;
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Alternating runs so that both see the same machine state.
BENCHMARK(BM_HashFile_1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst_1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashFile_1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst_1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter or a failed openssl run can leave one total at zero, and the ratio would
  // then mean nothing.
  if (hasher_run.bytes > 0 && openssl_run.bytes > 0) {
    std::printf("HashFile %.0f MB/s, openssl dgst -sha256 %.0f MB/s, ratio %.3f\n",
                hasher_run.Throughput() / 1e6, openssl_run.Throughput() / 1e6,
                hasher_run.Throughput() / openssl_run.Throughput());
  }
  return 0;
}
