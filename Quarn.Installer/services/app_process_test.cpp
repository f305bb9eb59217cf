#include "Quarn.Installer/services/app_process.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Quarn.Installer/services/deep_link.hpp"
#include "engine/abstractions/child_process.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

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
    EXPECT_TRUE(TolvarTest::WaitUntil([&] { return fs::exists(ready); }));
    return {std::move(child), fs::exists(ready) ? TolvarTest::ReadFileText(ready) : ""};
  }
  void WritePid(int pid) {
    paths.EnsureControlDirs();
    TolvarTest::WriteFileText(DeepLink::AppPidPath(paths), std::to_string(pid) + "\n");
  }
  // A pid file left by an application that has gone, whose id a process
  // started after it was written has taken over.
  void WriteStalePid(int pid) {
    WritePid(pid);
    TolvarTest::SetModifiedTime(DeepLink::AppPidPath(paths), std::chrono::system_clock::now() - 1h);
  }
};

// Waits that a test must never sit out: far past the limit that ends a hung test.
constexpr std::chrono::milliseconds kLongWait = TolvarTest::HungTestLimit * 10;

// A killed process that is not our child disappears a moment after the signal.
bool EndsSoon(int pid) {
  return TolvarTest::WaitUntil([&] { return !DeepLink::IsProcessAlive(pid); });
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
  // A program outside the root that the pid file names, started after the
  // file was written (a stale id reused). (It runs until it is killed below,
  // however slow the machine.)
  ChildProcess stranger = ChildProcess::Start({"sleep", {"600"}, std::nullopt, false});
  f.WriteStalePid(stranger.Id());

  auto started = SteadyClock::now();
  AppProcess::Stop(f.paths, f.log, {}, 300ms, kLongWait);
  auto took = SteadyClock::now() - started;

  EXPECT_EQ(app.WaitForExit({}), 128 + SIGKILL);
  EXPECT_GE(took, 300ms);  // it had its first wait before the kill
  EXPECT_LT(took, TolvarTest::HungTestLimit) << "the wait after the kill was waited out";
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

// The process the pid file names is the application whatever it runs: an
// interpreter or a launcher's shell lies outside the root. It is stopped with
// its tree while it is still the process the file was written for, and left
// alone once the id belongs to a process started after the file, or to an
// installer.
TEST(AppProcessTest, TheProcessThePidFileNamesIsStoppedWhereverItRunsFrom) {
  struct Case {
    const char* name;
    std::function<fs::path(Fixture&)> install;
    bool stale;
    bool stopped;
  };
  const auto outside = [](Fixture& f) { return f.Install(f.dir / "interpreter"); };
  const Case cases[] = {
      {"a program outside the root that wrote the pid file", outside, false, true},
      {"a program outside the root started after the pid file", outside, true, false},
      {"another installer",
       [](Fixture& f) {
         const fs::path installer = f.Install(fs::path(f.paths.Root()));
         fs::rename(installer, f.paths.BootstrapperExe());
         return fs::path(f.paths.BootstrapperExe());
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto [process, child_text] = f.Run(c.install(f), {"stubborn"});
    const int child = std::stoi(child_text);
    c.stale ? f.WriteStalePid(process.Id()) : f.WritePid(process.Id());
    AppProcess::Stop(f.paths, f.log, {}, 100ms, kLongWait);
    const bool stopped = !DeepLink::IsProcessAlive(process.Id());
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_EQ(fs::exists(DeepLink::AppPidPath(f.paths)), !c.stopped) << "removed once something was stopped";
    if (stopped) {
      EXPECT_EQ(process.WaitForExit({}), 128 + SIGKILL);
      EXPECT_TRUE(EndsSoon(child)) << "killed with its parent";
    } else {
      EXPECT_TRUE(DeepLink::IsProcessAlive(child));
      KillAndReap(process);
      ::kill(child, SIGKILL);
    }
  }
}

TEST(AppProcessTest, ApplicationThatEndsWithinTheFirstWaitIsNotKilled) {
  Fixture f;
  auto [app, ignored] = f.Run(f.Install(fs::path(f.paths.Root()) / "bin"), {"exit-after", "300"});
  f.WritePid(app.Id());
  auto started = SteadyClock::now();
  AppProcess::Stop(f.paths, f.log, {}, kLongWait, kLongWait);
  EXPECT_LT(SteadyClock::now() - started, TolvarTest::HungTestLimit);  // no waiting beyond its end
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
    AppProcess::Stop(f.paths, f.log, {}, kLongWait, kLongWait);
    EXPECT_LT(SteadyClock::now() - started, TolvarTest::HungTestLimit) << "waited for nothing";
    EXPECT_EQ(fs::exists(DeepLink::AppPidPath(f.paths)), text.has_value());
    EXPECT_TRUE(f.log->Entries().empty());
  }
}

TEST(AppProcessTest, WaitSharesOneDeadlineAndStopsOnRequest) {
  Fixture f;
  fs::path program = f.Install(fs::path(f.paths.Root()) / "bin");
  auto [a, a_child] = f.Run(program, {"stubborn"});
  auto [b, b_child] = f.Run(program, {"stubborn"});
  auto [c, c_child] = f.Run(program, {"stubborn"});
  std::vector<AppProcess::Handle> processes = AppProcess::Collect(f.paths, f.log);
  ASSERT_EQ(processes.size(), 3u);
  // A deadline per process would wait three seconds: the bound sits there,
  // two seconds clear of the shared one.
  auto started = SteadyClock::now();
  AppProcess::WaitForExit(processes, 1s, {});
  auto took = SteadyClock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s) << "not one deadline for all";

  std::stop_source stop;
  stop.request_stop();
  started = SteadyClock::now();
  AppProcess::WaitForExit(processes, kLongWait, stop.get_token());
  EXPECT_LT(SteadyClock::now() - started, TolvarTest::HungTestLimit) << "the stop did not end the wait";

  for (const auto& p : processes) AppProcess::KillTree(p);
  for (ChildProcess* child : {&a, &b, &c}) EXPECT_EQ(child->WaitForExit({}), 128 + SIGKILL);
  for (const std::string& grandchild : {a_child, b_child, c_child}) EXPECT_TRUE(EndsSoon(std::stoi(grandchild)));
}

}  // namespace
}  // namespace Quarn::Tolvar
