#include "Quarn.Installer/services/install_scope.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Quarn.Installer/services/process_stat.hpp"
#include "engine/abstractions/child_process.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace Quarn::Tolvar {
namespace {

namespace fs = std::filesystem;
using TolvarExpress::Abstractions::ChildProcess;
using namespace std::chrono_literals;

TEST(InstallScopeTest, UnderMeansTheBaseFollowedByASeparatorComparedExactly) {
  struct Case {
    std::string executable;
    std::string root;
    bool under;
  };
  const std::vector<Case> cases = {
      {"/home/a/.local/share/Quarn/app", "/home/a/.local/share/Quarn", true},
      {"/home/a/.local/share/Quarn/bin/app", "/home/a/.local/share/Quarn/", true},
      {"/home/a/.local/share/Quarn/bin/app (deleted)", "/home/a/.local/share/Quarn", true},
      {"/home/a/.local/share/Quarn2/app", "/home/a/.local/share/Quarn", false},
      {"/home/a/.local/share/Quarn.old/app", "/home/a/.local/share/Quarn", false},
      {"/home/a/.local/share/quarn/app", "/home/a/.local/share/Quarn", false},
      {"/home/a/.local/share/Quarn", "/home/a/.local/share/Quarn", false},
      {"/home/a/.local/share/Quarn/", "/home/a/.local/share/Quarn", false},
      {"/usr/bin/sleep", "/", false},
      {"/usr/bin/sleep", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable + " under " + c.root);
    EXPECT_EQ(InstallScope::IsWithin(c.executable, c.root), c.under);
  }
}

// A home reached through a symbolic link: the root as the settings build it
// and the paths the kernel reports for processes differ only by the link.
TEST(InstallScopeTest, PathsAreComparedWithTheirLinksResolved) {
  TolvarTest::TempDir dir;
  fs::create_directories(dir / "real/.local/share/Quarn/app");
  fs::create_directory_symlink(dir / "real", dir / "home");
  InstallScope scope(TolvarExpress::State::InstallPaths((dir / "home/.local/share/Quarn").string(), "quarn-installer"));
  EXPECT_EQ(scope.Root(), (fs::canonical(dir.Path()) / "real/.local/share/Quarn").string());
  EXPECT_TRUE(scope.Contains((dir / "real/.local/share/Quarn/app/x").string()));
  EXPECT_TRUE(scope.Contains((dir / "home/.local/share/Quarn/app/x").string()));
  EXPECT_TRUE(scope.Contains((dir / "home/.local/share/Quarn/not-yet/made").string()));
  EXPECT_FALSE(scope.Contains((dir / "home/.local/share/Quarn/../Quarn2/x").string()));
  // A root that does not exist yet still resolves the part that does.
  InstallScope fresh(TolvarExpress::State::InstallPaths((dir / "home/new/Quarn").string(), "quarn-installer"));
  EXPECT_EQ(fresh.Root(), (fs::canonical(dir.Path()) / "real/new/Quarn").string());
}

// Which running programs count as the application: under the root, and none
// of the installer's own files (the bootstrapper and its two slots).
TEST(InstallScopeTest, OnlyAProgramUnderTheRootThatIsNotTheInstallerIsTheApplication) {
  TolvarTest::TempDir dir;
  const TolvarExpress::State::InstallPaths paths((dir / "Quarn").string(), "quarn-installer");
  const InstallScope scope(paths);
  struct Case {
    fs::path program;
    bool application;
  };
  const std::vector<Case> cases = {
      {fs::path(paths.Root()) / "app/bin/sleep", true},
      {paths.BootstrapperExe(), false},
      {paths.BootstrapperNew(), false},
      {paths.BootstrapperOld(), false},
      {dir / "Quarn2/sleep", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    fs::create_directories(c.program.parent_path());
    fs::copy_file("/bin/sleep", c.program, fs::copy_options::overwrite_existing);
    ChildProcess child = ChildProcess::Start({c.program.string(), {"30"}, std::nullopt, false});
    EXPECT_EQ(scope.IsApplicationProcess(child.Id()), c.application);
    ::kill(child.Id(), SIGKILL);
    child.WaitForExit({});
    EXPECT_FALSE(scope.IsApplicationProcess(child.Id())) << "a process that has gone";
  }
  EXPECT_FALSE(scope.IsApplicationProcess(::getpid()));
  EXPECT_FALSE(scope.IsApplicationProcess(0));
}

// An application writes its pid file once it runs, often within the very
// tick it started in: however the process's start (kept to the tick) and the
// file's time (kept by a clock of its own) fall, that process is the one the
// file names. Run many times, so a start and a write that straddle a tick
// come up.
TEST(InstallScopeTest, AProcessThatWritesItsPidFileAtOnceIsTheOneItNames) {
  TolvarTest::TempDir dir;
  const InstallScope scope(TolvarExpress::State::InstallPaths((dir / "Quarn").string(), "quarn-installer"));
  const fs::path pid_file = dir / "app.pid";
  for (int run = 0; run < 50; ++run) {
    fs::remove(pid_file);
    ChildProcess child = ChildProcess::Start(
        {"/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}, std::nullopt, false});
    ASSERT_TRUE(TolvarTest::WaitUntil([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    struct stat st {};
    ASSERT_EQ(::stat(pid_file.c_str(), &st), 0);
    const std::chrono::system_clock::time_point written(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    EXPECT_TRUE(scope.IsNamedApplication(child.Id(), written)) << "run " << run;
    ::kill(child.Id(), SIGKILL);
    child.WaitForExit({});
  }
}

// Which processes a pid file names: a live process of this user that started
// no later than the file was written, whatever it runs; never one started
// later (it took over the id of one that has gone), another user's, this
// installer or another one.
TEST(InstallScopeTest, ThePidFileNamesOnlyTheProcessItWasWrittenFor) {
  TolvarTest::TempDir dir;
  const TolvarExpress::State::InstallPaths paths((dir / "Quarn").string(), "quarn-installer");
  const InstallScope scope(paths);
  const auto now = std::chrono::system_clock::now;
  const fs::path sleep_outside = dir / "elsewhere/sleep";
  // Started as another user; none when the test cannot change users.
  auto start_as_nobody = [](const fs::path& program) -> pid_t {
    if (::getuid() != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(1);
    }
    return pid;
  };
  struct Case {
    const char* name;
    fs::path program;
    std::chrono::system_clock::duration written;  // the file's time, from now
    bool as_nobody;
    bool named;
  };
  const std::vector<Case> cases = {
      {"a program outside the root", sleep_outside, 0s, false, true},
      {"the application", fs::path(paths.Root()) / "app/bin/sleep", 1h, false, true},
      {"a program started after the file", sleep_outside, -1h, false, false},
      {"another user's program", sleep_outside, 0s, true, false},
      {"another installer", paths.BootstrapperExe(), 0s, false, false},
      {"an installer's new slot", paths.BootstrapperNew(), 0s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.program.parent_path());
    fs::copy_file("/bin/sleep", c.program, fs::copy_options::overwrite_existing);
    fs::permissions(dir.Path(), fs::perms(0755));
    fs::permissions(c.program.parent_path(), fs::perms(0755));
    std::optional<ChildProcess> child;
    pid_t pid = -1;
    if (c.as_nobody) {
      pid = start_as_nobody(c.program);
      if (pid < 0) continue;
      // Past its change of user and running the program.
      ASSERT_TRUE(TolvarTest::WaitUntil([&] {
        return ProcessStat::RealUserOf(pid) == 65534u &&
               InstallScope::ExecutableOf(pid) == fs::canonical(c.program).string();
      }));
    } else {
      child = ChildProcess::Start({c.program.string(), {"30"}, std::nullopt, false});
      pid = child->Id();
    }
    EXPECT_EQ(scope.IsNamedApplication(pid, now() + c.written), c.named);
    ::kill(pid, SIGKILL);
    if (child)
      child->WaitForExit({});
    else
      ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(scope.IsNamedApplication(pid, now())) << "a process that has gone";
  }
  EXPECT_FALSE(scope.IsNamedApplication(::getpid(), now())) << "this installer";
  EXPECT_FALSE(scope.IsNamedApplication(0, now()));
  EXPECT_FALSE(scope.IsNamedApplication(1, now())) << "init, whose tree is every process";
}

}  // namespace
}  // namespace Quarn::Tolvar
