// Parsing and ordering package versions.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/versioning/package_version.hpp"

namespace {

using TolvarExpress::Versioning::PackageVersion;

// Times parsing and then pairwise ordering over one shared list of version texts, which mixes
// prerelease tags, build metadata, multi-digit numbers and surrounding spaces.
const std::vector<std::string> kTexts = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta.11", "1.0.0-rc.1+build.5",
                                         "1.0.0",       "2.14.3",        "10.20.30",      " 3.2.1-x.7.z.92 "};

void BM_PackageVersionTryParse(benchmark::State& state) {
  std::size_t parsed = 0;
  for (auto _ : state) {
    // The bool adds 0 or 1, so a text that fails to parse still counts as an item below.
    for (const auto& text : kTexts) parsed += PackageVersion::TryParse(text).has_value();
  }
  benchmark::DoNotOptimize(parsed);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTexts.size()));
}
BENCHMARK(BM_PackageVersionTryParse);

void BM_PackageVersionCompare(benchmark::State& state) {
  std::vector<PackageVersion> versions;
  // Parsed ahead of the loop, so that only comparisons are timed.
  for (const auto& text : kTexts) versions.push_back(PackageVersion::Parse(text));
  int sum = 0;
  for (auto _ : state) {
    // Ordered pairs, self-pairs included: 8 texts give 64 comparisons per iteration.
    for (const auto& a : versions)
      for (const auto& b : versions) sum += a.CompareTo(b);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * versions.size() * versions.size()));
}
BENCHMARK(BM_PackageVersionCompare);

}  // namespace

BENCHMARK_MAIN();
