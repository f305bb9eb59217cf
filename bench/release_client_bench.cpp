// TolvarClient::Resolve against the loopback test host and against nginx
// serving the same tree: a channel whose
// release lists 100 packages, with its configuration and bootstrapper
// manifest, all three verified on every call (one HTTP client, so
// connections are reused as in an installer's run).

#include <string>

#include <benchmark/benchmark.h>

#include "engine/update/tolvar_client.hpp"
#include "test-support/release_host.hpp"

namespace {

using namespace TolvarExpress;

// range(0): 0 serves from the loopback test host, 1 from nginx on the same tree.
void BM_Resolve(benchmark::State& state) {
  TolvarTest::TempDir dir;
  TolvarTest::ReleaseHost host;
  TolvarTest::ReleaseSpec spec;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "package-" + std::to_string(i);
    TolvarTest::WriteFileText(dir / name / "data.bin", TolvarTest::PatternBytes(4096, static_cast<unsigned>(i)));
    spec.Packages.push_back({name, "1.0.0", dir / name, i > 0 ? std::vector<std::string>{"package-0"}
                                                              : std::vector<std::string>{}});
  }
  spec.Bootstrapper = TolvarTest::BootstrapperSpec{"1.0.0"};
  auto published = host.Publish(spec);
  state.counters["release_bytes"] = static_cast<double>(published.Manifests.at(published.ReleaseKey).size());

  auto options = host.ClientOptions();
  std::unique_ptr<TolvarTest::NginxHost> nginx;
  if (state.range(0) == 1) {
    nginx = host.StartNginx();
    if (!nginx) {
      state.SkipWithError("nginx is not installed");
      return;
    }
    options.SeedHosts = {nginx->Host()};
  }
  auto http = std::make_shared<Content::HttpClient>();
  Engine::TolvarClient client(options, http);
  for (auto _ : state) {
    auto resolved = client.Resolve(spec.Channel, {});
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_Resolve)->ArgName("nginx")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
