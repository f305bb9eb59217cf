#include "Quarn.Installer/services/single_instance_guard.hpp"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/abstractions/child_process.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace Quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TolvarExpress::Abstractions::ChildProcess;
using TolvarExpress::State::InstallPaths;

const fs::path kHelper = fs::path(TOLVAR_TESTHELPER_DIR) / "single_instance_guard_testhelper";

ChildProcess StartHelper(const fs::path& home, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), home.string());
  return ChildProcess::Start({kHelper, std::move(arguments), std::nullopt, false});
}

void WaitForFile(const fs::path& file) {
  ASSERT_TRUE(TolvarTest::WaitUntil([&] { return fs::exists(file); })) << file;
}

fs::path LockFileOf(const InstallPaths& paths) {
  return fs::path(paths.ControlDir()) / SingleInstanceGuard::SingleInstanceLockName;
}

// Whether another process finds the lock file of paths taken (the exit code
// 75 is flock's answer for a held lock, so no other failure passes for one).
bool HeldForOthers(const InstallPaths& paths) {
  paths.EnsureControlDirs();
  ChildProcess other =
      ChildProcess::Start({"flock", {"-n", "-E", "75", LockFileOf(paths).string(), "true"}, std::nullopt, false});
  const int code = other.WaitForExit({});
  EXPECT_TRUE(code == 0 || code == 75) << "flock ended with " << code;
  return code == 75;
}

TEST(SingleInstanceGuardTest, SecondInstallerGivesUpAfterFiveSeconds) {
  TolvarTest::TempDir home;
  ChildProcess first = StartHelper(home.Path(), {"hold"});
  WaitForFile(home / "ready");
  ChildProcess second = StartHelper(home.Path(), {"try", (home / "waited").string()});
  EXPECT_EQ(second.WaitForExit({}), 1);
  // Measured by the contender itself. Only the floor is checked: giving up
  // early is the fault, while a loaded machine can only make the wait longer.
  EXPECT_GE(std::stoi(TolvarTest::ReadFileText(home / "waited")), 5000);
  ::kill(first.Id(), SIGKILL);
  first.WaitForExit({});
}

TEST(SingleInstanceGuardTest, SecondInstallerGetsTheLockWhenTheFirstEnds) {
  TolvarTest::TempDir home;
  ChildProcess first = StartHelper(home.Path(), {"hold"});
  WaitForFile(home / "ready");
  ChildProcess second = StartHelper(home.Path(), {"try", (home / "waited").string()});
  WaitForFile(home / "trying");
  TolvarTest::WriteFileText(home / "release", "");
  EXPECT_EQ(first.WaitForExit({}), 0);
  EXPECT_EQ(second.WaitForExit({}), 0);
}

TEST(SingleInstanceGuardTest, ProgramStartedByTheHolderDoesNotKeepTheLock) {
  TolvarTest::TempDir home;
  ChildProcess first = StartHelper(home.Path(), {"spawn"});
  EXPECT_EQ(first.WaitForExit({}), 0);
  // The holder has ended while the program it started still runs: the lock
  // died with the holder, so the first attempt takes it.
  InstallPaths paths((home / ".local/share/Quarn").string(), "quarn-installer");
  EXPECT_TRUE(SingleInstanceGuard::EnsureSingleInstance(paths, 0ms));
}

TEST(SingleInstanceGuardTest, LeftoverLockFileBlocksNobodyAndTheLockStaysHeld) {
  TolvarTest::TempDir dir;
  InstallPaths paths((dir / "root").string(), "quarn-installer");
  paths.EnsureControlDirs();
  TolvarTest::WriteFileText(LockFileOf(paths), "");
  EXPECT_EQ(SingleInstanceGuard::LockStream(paths), -1);
  EXPECT_TRUE(SingleInstanceGuard::EnsureSingleInstance(paths, 0ms));
  int fd = SingleInstanceGuard::LockStream(paths);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(SingleInstanceGuard::EnsureSingleInstance(paths, 0ms));
  EXPECT_EQ(SingleInstanceGuard::LockStream(paths), fd);
  EXPECT_TRUE(fs::exists(LockFileOf(paths)));
  EXPECT_TRUE(HeldForOthers(paths));
}

// A process working on two roots holds both locks; the root is recognised
// however its folder is spelled.
TEST(SingleInstanceGuardTest, EachInstallRootHasItsOwnLock) {
  TolvarTest::TempDir dir;
  InstallPaths a((dir / "a").string(), "quarn-installer");
  InstallPaths b((dir / "b").string(), "quarn-installer");
  ASSERT_TRUE(SingleInstanceGuard::EnsureSingleInstance(a, 0ms));
  EXPECT_EQ(SingleInstanceGuard::LockStream(b), -1) << "root a's lock answered for root b";
  EXPECT_FALSE(HeldForOthers(b));
  ASSERT_TRUE(SingleInstanceGuard::EnsureSingleInstance(b, 0ms));
  EXPECT_GE(SingleInstanceGuard::LockStream(b), 0);
  EXPECT_NE(SingleInstanceGuard::LockStream(a), SingleInstanceGuard::LockStream(b));
  EXPECT_TRUE(HeldForOthers(a));
  EXPECT_TRUE(HeldForOthers(b));

  fs::create_directory_symlink(dir / "a", dir / "link");
  for (const fs::path& spelling : {dir / "link", dir / "b" / ".." / "a"}) {
    InstallPaths same(spelling.string(), "quarn-installer");
    EXPECT_TRUE(SingleInstanceGuard::EnsureSingleInstance(same, 0ms)) << spelling;
    EXPECT_EQ(SingleInstanceGuard::LockStream(same), SingleInstanceGuard::LockStream(a)) << spelling;
  }
}

}  // namespace
}  // namespace Quarn
