// UpdatePlanner::Plan over releases of n packages whose dependencies form
// random chains (each package depends on up to three packages listed after
// it, so the graph is acyclic and paths run hundreds of packages deep), with
// an install state holding most of them (some at another version) plus
// packages the release drops. The complexity line checks O(n log n).

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/diff/update_planner.hpp"

namespace {

using namespace TolvarExpress;

struct Inputs {
  Manifests::ReleaseManifest Release;
  Manifests::LocalInstallState State;
};

Inputs MakeInputs(int n) {
  std::mt19937 random(42);
  Inputs inputs;
  auto name = [](int i) { return fmt::format("package-{:06}", i); };
  for (int i = 0; i < n; ++i) {
    Manifests::PackageRef ref;
    ref.Name = name(i);
    ref.Version = "1.0.0";
    const int deps = static_cast<int>(random() % 4);
    for (int d = 0; d < deps && i + 1 < n; ++d)
      ref.Deps.push_back(name(i + 1 + static_cast<int>(random() % std::min(n - i - 1, 8))));
    inputs.Release.Packages.push_back(std::move(ref));
  }
  std::vector<std::pair<std::string, Manifests::InstalledPackage>> installed;
  for (int i = 0; i < n; ++i) {
    const auto r = random() % 10;
    if (r < 2) continue;  // new
    installed.push_back({name(i), Manifests::InstalledPackage{name(i), r < 4 ? "0.9.0" : "1.0.0", "", {}}});
  }
  for (int i = 0; i < n / 20; ++i)
    installed.push_back({"dropped-" + name(i), Manifests::InstalledPackage{"dropped-" + name(i), "1.0.0", "", {}}});
  inputs.State.Packages = Manifests::OrderedMap<Manifests::InstalledPackage>::FromEntries(std::move(installed));
  return inputs;
}

void BM_Plan(benchmark::State& state) {
  const auto inputs = MakeInputs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto plan = Diff::UpdatePlanner::Plan(inputs.Release, inputs.State, std::string("1.0.0"), std::string("1.1.0"));
    benchmark::DoNotOptimize(plan);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Plan)->RangeMultiplier(10)->Range(100, 100'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
