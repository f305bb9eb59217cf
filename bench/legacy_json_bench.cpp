// Throughput of the legacy JSON layer: writing and reading a component
// manifest with many packages, and a local install state holding several.

#include <benchmark/benchmark.h>

#include <string>

#include "legacy-manifests/my_json_context.hpp"

namespace {

using namespace Quarn::UpdateSystem;

// Packages differ by index so that both shapes of the nullable second value appear: i = 3 gives
// "/files/p3.zip", while i = 2 gives null. With 20 packages, ten carry a path and ten do not.
Ref<UpdateManifest> ManifestWith(int package_count) {
  auto packages = std::make_shared<std::vector<Ref<UpdatePackage>>>();
  for (int i = 0; i < package_count; ++i) {
    packages->push_back(std::make_shared<const UpdatePackage>(
        "package-" + std::to_string(i),
        i % 2 ? NullableString("/files/p" + std::to_string(i) + ".zip") : std::nullopt, std::string(64, 'a'),
        "unzip", "bin/part-" + std::to_string(i)));
  }
  auto hooks = std::make_shared<std::vector<Ref<PostInstallHook>>>(
      std::vector<Ref<PostInstallHook>>{std::make_shared<const PostInstallHook>(
          "register", "regtool", "scheme=quarn", std::nullopt, "HKCU", true)});
  // The null after "--start" puts a null element inside an array, a case apart from the null
  // values held directly by objects.
  auto args =
      std::make_shared<std::vector<NullableString>>(std::vector<NullableString>{"--start", std::nullopt});
  auto exec =
      std::make_shared<const ExecOs>(std::make_shared<const ExecTarget>("quarn.exe", args, std::nullopt));
  return std::make_shared<const UpdateManifest>(QuarnComponentKind::Core, "4.12.0", packages, hooks, exec);
}

void BM_LegacyManifestWrite(benchmark::State& state) {
  const auto manifest = ManifestWith(static_cast<int>(state.range(0)));
  const auto& info = MyJsonContext::Default().UpdateManifest();
  // Sums the size of each text written, so the total already covers all iterations and is not
  // multiplied by their number at the end.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = info.Serialize(manifest);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LegacyManifestWrite)->Arg(10)->Arg(1000);

void BM_LegacyManifestRead(benchmark::State& state) {
  const auto& info = MyJsonContext::Default().UpdateManifest();
  // The text is built once before the loop, so the timing covers Deserialize alone; as its length
  // is fixed, bytes processed is simply iterations times that length.
  const std::string text = info.Serialize(ManifestWith(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto manifest = info.Deserialize(text);
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LegacyManifestRead)->Arg(10)->Arg(1000);

// Each iteration times both directions together on one state holding three manifests of 20
// packages, 60 in all. The state is filled before the loop, and no byte rate is set, so the result
// is time per round trip.
void BM_LegacyInstallStateRoundTrip(benchmark::State& state) {
  auto install = std::make_shared<LocalInstallState>();
  install->SetCoreVersion(ManifestWith(20));
  install->SetUiVersion(ManifestWith(20));
  install->SetToolsVersion(ManifestWith(20));
  const auto& info = MyJsonContext::Default().LocalInstallState();
  for (auto _ : state) {
    auto read = info.Deserialize(info.Serialize(install));
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_LegacyInstallStateRoundTrip);

}  // namespace
BENCHMARK_MAIN();
