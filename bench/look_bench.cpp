// The installer's look: building the application resources once at start-up
// (palette, 28 styles, 13 application entries) and styling one element.

#include <benchmark/benchmark.h>

#include "Quarn.Installer/resources/app_resources.hpp"
#include "Quarn.Installer/resources/style_applier.hpp"

namespace {

using namespace Quarn;
using namespace Quarn::Ui;

void BM_BuildApplicationResources(benchmark::State& state) {
  for (auto _ : state) {
    Application app;
    AppResources::InstallLook(app);
    benchmark::DoNotOptimize(app.Resources().get());
  }
}
BENCHMARK(BM_BuildApplicationResources);

// One property of a page label, resolved as the pages' bindings ask for it.
void BM_ResolveLabelBackground(benchmark::State& state) {
  Application app;
  AppResources::InstallLook(app);
  const StyleApplier applier(app);
  const StyledElement label{&Types::Label, "", {{&Props::TextColor, {}}, {&Props::FontFamily, {}}, {&Props::FontSize, {}}}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(applier.Resolve(label, Props::BackgroundColor));
}
BENCHMARK(BM_ResolveLabelBackground);

// Everything a style supplies to a page: the shell's nine values, found
// through its base kind's style.
void BM_ResolveAllForShell(benchmark::State& state) {
  Application app;
  AppResources::InstallLook(app);
  const StyleApplier applier(app);
  const StyledElement shell{&Types::AppShell, "", {{&Props::ShellBackgroundColor, {}}}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(applier.ResolveAll(shell));
}
BENCHMARK(BM_ResolveAllForShell);

}  // namespace
BENCHMARK_MAIN();
