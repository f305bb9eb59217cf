#include "Quarn.Installer/services/app_process.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Quarn.Installer/services/deep_link.hpp"
#include "engine/abstractions/child_process.hpp"
#include "test-support/temp_dir.hpp"

namespace Quarn::Tolvar {
namespace {

namespace fs = std::filesystem;
namespace Core = TolvarExpress::Core;
using namespace std::chrono_literals;
using TolvarExpress::Abstractions::ChildProcess;
using SteadyClock = std::chrono::steady_clock;

const fs::path kHelper = fs::path(TOLVAR_TESTHELPER_DIR) / "app_process_testhelper";

// An install root with the application program copied into it (and into a
// sibling folder whose name begins with the root's name).
struct Fixture {
  TolvarTest::TempDir dir;
  TolvarExpress::State::InstallPaths paths{(dir / "Quarn").string(), "quarn-installer"};
  std::shared_ptr<Core::CapturingLogger> log = std::make_shared<Core::CapturingLogger>();
  int started = 0;

  fs::path Install(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(kHelper, folder / "app", fs::copy_options::overwrite_existing);
    return folder / "app";
  }
  // Starts program and waits until it is ready; answers it and what it wrote.
  std::pair<ChildProcess, std::string> Run(const fs::path& program, std::vector<std::string> arguments) {
    fs::path ready = dir / ("ready-" + std::to_string(++started));
    arguments.insert(arguments.begin(), ready.string());
    ChildProcess child = ChildProcess::Start({program, std::move(arguments), std::nullopt, false});
    auto deadline = SteadyClock::now() + 10s;
    while (!fs::exists(ready) && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fs::exists(ready));
    return {std::move(child), fs::exists(ready) ? TolvarTest::ReadFileText(ready) : ""};
  }
  void WritePid(int pid) {
    paths.EnsureControlDirs();
    TolvarTest::WriteFileText(DeepLink::AppPidPath(paths), std::to_string(pid) + "\n");
  }
};

// A killed process that is not our child disappears a moment after the signal.
bool EndsSoon(int pid) {
  auto deadline = SteadyClock::now() + 3s;
  while (DeepLink::IsProcessAlive(pid) && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
  return !DeepLink::IsProcessAlive(pid);
}

void KillAndReap(ChildProcess& child) {
  ::kill(child.Id(), SIGKILL);
  child.WaitForExit({});
}

TEST(AppProcessTest, StubbornApplicationIsKilledWithItsTreeAndOthersAreLeftAlone) {
  Fixture f;
  auto [app, grandchild_text] = f.Run(f.Install(fs::path(f.paths.Root()) / "bin"), {"stubborn"});
  const int grandchild = std::stoi(grandchild_text);
  // A program in a sibling folder whose name begins with the root's name.
  auto [sibling, sibling_child] = f.Run(f.Install(f.dir / "Quarn2"), {"stubborn"});
  // A program outside the root that the pid file names (a stale id reused).
  ChildProcess stranger = ChildProcess::Start({"sleep", {"30"}, std::nullopt, false});
  f.WritePid(stranger.Id());

  auto started = SteadyClock::now();
  AppProcess::Stop(f.paths, f.log, {}, 300ms, 3s);
  auto took = SteadyClock::now() - started;

  EXPECT_EQ(app.WaitForExit({}), 128 + SIGKILL);
  EXPECT_GE(took, 300ms);  // it had its first wait before the kill
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(EndsSoon(grandchild));  // killed with its parent
  EXPECT_TRUE(DeepLink::IsProcessAlive(sibling.Id()));
  EXPECT_TRUE(DeepLink::IsProcessAlive(std::stoi(sibling_child)));
  EXPECT_TRUE(DeepLink::IsProcessAlive(stranger.Id()));
  EXPECT_FALSE(fs::exists(DeepLink::AppPidPath(f.paths)));
  EXPECT_TRUE(f.log->Contains("Stopping {Count} application processes"));

  KillAndReap(stranger);
  KillAndReap(sibling);
  ::kill(std::stoi(sibling_child), SIGKILL);
}

TEST(AppProcessTest, ApplicationThatEndsWithinTheFirstWaitIsNotKilled) {
  Fixture f;
  auto [app, ignored] = f.Run(f.Install(fs::path(f.paths.Root()) / "bin"), {"exit-after", "300"});
  f.WritePid(app.Id());
  auto started = SteadyClock::now();
  AppProcess::Stop(f.paths, f.log, {}, 5s, 5s);
  EXPECT_LT(SteadyClock::now() - started, 3s);  // no waiting beyond its end
  EXPECT_EQ(app.WaitForExit({}), 0);             // ended by itself, not by a signal
  EXPECT_FALSE(fs::exists(DeepLink::AppPidPath(f.paths)));
}

TEST(AppProcessTest, NothingRunningMeansNothingDoneAndThePidFileStays) {
  const std::vector<std::optional<std::string>> pid_files = {
      std::nullopt, "", "garbage", std::to_string(::getpid()), "999999999"};
  for (const auto& text : pid_files) {
    SCOPED_TRACE(text.value_or("<no pid file>"));
    Fixture f;
    if (text) {
      f.paths.EnsureControlDirs();
      TolvarTest::WriteFileText(DeepLink::AppPidPath(f.paths), *text);
    }
    EXPECT_TRUE(AppProcess::Collect(f.paths, f.log).empty());
    auto started = SteadyClock::now();
    AppProcess::Stop(f.paths, f.log, {}, 5s, 5s);
    EXPECT_LT(SteadyClock::now() - started, 1s);
    EXPECT_EQ(fs::exists(DeepLink::AppPidPath(f.paths)), text.has_value());
    EXPECT_TRUE(f.log->Entries().empty());
  }
}

TEST(AppProcessTest, WaitSharesOneDeadlineAndStopsOnRequest) {
  Fixture f;
  fs::path program = f.Install(fs::path(f.paths.Root()) / "bin");
  auto [a, a_child] = f.Run(program, {"stubborn"});
  auto [b, b_child] = f.Run(program, {"stubborn"});
  std::vector<AppProcess::Handle> processes = AppProcess::Collect(f.paths, f.log);
  ASSERT_EQ(processes.size(), 2u);
  auto started = SteadyClock::now();
  AppProcess::WaitForExit(processes, 400ms, {});
  auto took = SteadyClock::now() - started;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 700ms);  // not 400 ms per process

  std::stop_source stop;
  stop.request_stop();
  started = SteadyClock::now();
  AppProcess::WaitForExit(processes, 5s, stop.get_token());
  EXPECT_LT(SteadyClock::now() - started, 200ms);

  for (const auto& p : processes) AppProcess::KillTree(p);
  EXPECT_EQ(a.WaitForExit({}), 128 + SIGKILL);
  EXPECT_EQ(b.WaitForExit({}), 128 + SIGKILL);
  EXPECT_TRUE(EndsSoon(std::stoi(a_child)));
  EXPECT_TRUE(EndsSoon(std::stoi(b_child)));
}

}  // namespace
}  // namespace Quarn::Tolvar
