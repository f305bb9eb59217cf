// The installer binary's two early exits, run as a user would start it (a
// throwaway home, Qt's offscreen platform): neither opens a window, reaches
// the network or returns anything but 0.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "test-support/program_run.hpp"
#include "test-support/scoped_env.hpp"
#include "test-support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing mailbox shows up as a failed
// comparison, not an exception.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstallerProcess : public ::testing::Test {
 protected:
  // The tests put a pid file or a held lock in this folder before the installer first runs, so it
  // has to exist already.
  InstallerProcess() { fs::create_directories(control_); }

  std::string Log() const {
    std::string text;
    // Iterating a missing folder would throw. Files are joined in no particular order, so the
    // result suits substring searches only.
    if (fs::exists(root_ / "logs"))
      for (const auto& entry : fs::directory_iterator(root_ / "logs")) text += ReadAll(entry.path());
    return text;
  }

  TolvarTest::TempDir home_;
  // Declared after home_, whose path it reads; reverse destruction ends this override before the
  // folder object goes.
  TolvarTest::ScopedEnv home_env_{"HOME", home_.Path().string()};
  TolvarTest::ScopedEnv platform_env_{"QT_QPA_PLATFORM", "offscreen"};
  fs::path root_ = home_.Path() / ".local/share/Quarn";
  fs::path control_ = root_ / ".tolvar";
};

TEST_F(InstallerProcess, AUrlForTheRunningApplicationIsHandedOverAndTheInstallerEnds) {
  // A program running from the install root stands in for the application.
  fs::create_directories(root_ / "app/bin");
  fs::copy_file("/bin/sleep", root_ / "app/bin/quarn");
  const pid_t app = TolvarTest::StartProgram(root_ / "app/bin/quarn", {"60"}, home_.Path() / "app.out");
  // The temporary stream closes at the end of this statement, so the id is on disk before the
  // installer starts.
  std::ofstream(control_ / "app.pid") << app << "\n";
  const std::string url = "quarn://open/item?id=7";
  const auto run = TolvarTest::RunProgram(QUARN_INSTALLER_PATH, {url});
  ::kill(app, SIGKILL);
  TolvarTest::WaitForProgram(app);
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  // Comparing the whole file also catches a URL written twice.
  EXPECT_EQ(ReadAll(control_ / "url-mailbox.txt"), url + "\n");
  EXPECT_EQ(fs::status(control_ / "url-mailbox.txt").permissions(), fs::perms(0600)) << "readable by the user only";
  EXPECT_FALSE(fs::exists(control_ / "single-instance.lock")) << "no lock is taken for a hand-off";
  // Logged without its query.
  EXPECT_NE(Log().find("Handed quarn://open/item?... to the running application"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("id=7"), std::string::npos) << Log();
}

TEST_F(InstallerProcess, ASecondInstallerWaitsForTheLockThenEndsSilently) {
  // An flock lock belongs to the open file description, so the installer's own open of this file
  // conflicts with it. O_CLOEXEC keeps the child from inheriting this descriptor.
  const int fd = ::open((control_ / "single-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto run = TolvarTest::RunProgram(QUARN_INSTALLER_PATH, {});
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  // Only a lower bound: an installer giving up after 200 ms fails here, while a slow machine does
  // not.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(Log().find("checks before the window"), std::string::npos) << Log();
}

}  // namespace
