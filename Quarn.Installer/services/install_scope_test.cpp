#include "Quarn.Installer/services/install_scope.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/abstractions/child_process.hpp"
#include "test-support/temp_dir.hpp"

namespace Quarn::Tolvar {
namespace {

namespace fs = std::filesystem;
using TolvarExpress::Abstractions::ChildProcess;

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

}  // namespace
}  // namespace Quarn::Tolvar
