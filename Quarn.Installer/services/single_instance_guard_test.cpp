#include "Quarn.Installer/services/single_instance_guard.hpp"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/abstractions/child_process.hpp"
#include "test-support/temp_dir.hpp"

namespace Quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TolvarExpress::Abstractions::ChildProcess;
using SteadyClock = std::chrono::steady_clock;

const fs::path kHelper = fs::path(TOLVAR_TESTHELPER_DIR) / "single_instance_guard_testhelper";

ChildProcess StartHelper(const fs::path& home, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), home.string());
  return ChildProcess::Start({kHelper, std::move(arguments), std::nullopt, false});
}

void WaitReady(const fs::path& home) {
  auto deadline = SteadyClock::now() + 10s;
  while (!fs::exists(home / "ready") && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(home / "ready"));
}

TEST(SingleInstanceGuardTest, SecondInstallerGivesUpAfterFiveSeconds) {
  TolvarTest::TempDir home;
  ChildProcess first = StartHelper(home.Path(), {"hold", "9000"});
  WaitReady(home.Path());
  ChildProcess second = StartHelper(home.Path(), {"try", (home / "waited").string()});
  EXPECT_EQ(second.WaitForExit({}), 1);
  // Measured by the contender itself, so a slow start does not count.
  int waited_ms = std::stoi(TolvarTest::ReadFileText(home / "waited"));
  EXPECT_GE(waited_ms, 5000);
  EXPECT_LT(waited_ms, 6500);
  ::kill(first.Id(), SIGKILL);
  first.WaitForExit({});
}

TEST(SingleInstanceGuardTest, SecondInstallerGetsTheLockWhenTheFirstEnds) {
  TolvarTest::TempDir home;
  ChildProcess first = StartHelper(home.Path(), {"hold", "600"});
  WaitReady(home.Path());
  ChildProcess second = StartHelper(home.Path(), {"try", (home / "waited").string()});
  EXPECT_EQ(second.WaitForExit({}), 0);
  EXPECT_LT(std::stoi(TolvarTest::ReadFileText(home / "waited")), 3000);
  EXPECT_EQ(first.WaitForExit({}), 0);
}

TEST(SingleInstanceGuardTest, ProgramStartedByTheHolderDoesNotKeepTheLock) {
  TolvarTest::TempDir home;
  ChildProcess first = StartHelper(home.Path(), {"spawn"});
  EXPECT_EQ(first.WaitForExit({}), 0);
  // The holder has ended while the program it started still runs: the lock
  // died with the holder.
  TolvarExpress::State::InstallPaths paths((home / ".local/share/Quarn").string(), "quarn-installer");
  auto started = SteadyClock::now();
  EXPECT_TRUE(SingleInstanceGuard::EnsureSingleInstance(paths, 2s));
  EXPECT_LT(SteadyClock::now() - started, 500ms);
}

TEST(SingleInstanceGuardTest, LeftoverLockFileBlocksNobodyAndTheLockStaysHeld) {
  TolvarTest::TempDir dir;
  TolvarExpress::State::InstallPaths paths((dir / "root").string(), "quarn-installer");
  paths.EnsureControlDirs();
  fs::path lock_file = fs::path(paths.ControlDir()) / SingleInstanceGuard::SingleInstanceLockName;
  TolvarTest::WriteFileText(lock_file, "");
  EXPECT_EQ(SingleInstanceGuard::LockStream(), -1);
  EXPECT_TRUE(SingleInstanceGuard::EnsureSingleInstance(paths, 0ms));
  int fd = SingleInstanceGuard::LockStream();
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(SingleInstanceGuard::EnsureSingleInstance(paths, 0ms));
  EXPECT_EQ(SingleInstanceGuard::LockStream(), fd);
  EXPECT_TRUE(fs::exists(lock_file));

  // Another process meanwhile waits in vain for the configured time.
  auto started = SteadyClock::now();
  ChildProcess other = ChildProcess::Start({"flock", {"-w", "0.3", lock_file.string(), "true"}, std::nullopt, false});
  EXPECT_NE(other.WaitForExit({}), 0);
  EXPECT_GE(SteadyClock::now() - started, 250ms);
}

}  // namespace
}  // namespace Quarn
