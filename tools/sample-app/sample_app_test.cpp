#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test-support/program_run.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"
#include "tools/sample-app/app_files.hpp"

namespace {

namespace fs = std::filesystem;
using TolvarTest::ReadFileText;
using TolvarTest::TempDir;
using TolvarTest::WriteFileText;

struct MailboxCase {
  const char* name;
  const char* content;
  std::vector<std::string> urls;
};

TEST(SampleAppMailbox, TakesEveryUrlOnceInOrder) {
  const MailboxCase cases[] = {
      {"one line", "app://a\n", {"app://a"}},
      {"lines in order, blanks skipped", "app://a\n\n  \napp://b\n", {"app://a", "app://b"}},
      {"surrounding white space and carriage returns removed", "  app://a \r\n\tapp://b\r\n", {"app://a", "app://b"}},
      {"a last line without terminator", "app://a\napp://b", {"app://a", "app://b"}},
      {"empty mailbox", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir control;
    WriteFileText(control / SampleApp::UrlMailboxName, c.content);
    EXPECT_EQ(SampleApp::TakeMailboxUrls(control.Path(), 42), c.urls);
    EXPECT_TRUE(SampleApp::TakeMailboxUrls(control.Path(), 42).empty()) << "taken twice";
    EXPECT_TRUE(fs::is_empty(control.Path())) << "the mailbox and its taken copy are gone";
  }
}

// Whether some process waits for a flock on the file of info.
bool FlockWaiterOn(const struct stat& info) {
  std::ifstream locks("/proc/locks");
  char inode[64];
  std::snprintf(inode, sizeof inode, ":%lu ", static_cast<unsigned long>(info.st_ino));
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// An installer that locked the mailbox before the application renamed it away
// writes its line afterwards: the application waits for that lock, so the
// line is taken with the rest instead of being deleted unread.
TEST(SampleAppMailbox, WaitsForAnAppendInProgressBeforeReading) {
  TempDir control;
  fs::path mailbox = control / SampleApp::UrlMailboxName;
  WriteFileText(mailbox, "app://first\n");
  int fd = ::open(mailbox.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  struct stat held {};
  ASSERT_EQ(::fstat(fd, &held), 0);

  std::vector<std::string> urls;
  std::thread taker([&] { urls = SampleApp::TakeMailboxUrls(control.Path(), 42); });
  // The append goes on once the taker has renamed the mailbox and waits for
  // its lock (a blocked flock is listed with "->" in /proc/locks).
  EXPECT_TRUE(TolvarTest::WaitUntil([&] { return !fs::exists(mailbox) && FlockWaiterOn(held); }))
      << "the taker never waited for the lock";
  const std::string late = "app://late\n";
  ASSERT_EQ(::write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  taker.join();
  EXPECT_EQ(urls, (std::vector<std::string>{"app://first", "app://late"}));
}

TEST(SampleAppMailbox, FindsTheControlFolderAboveTheProgram) {
  TempDir root;
  fs::create_directories(root / ".tolvar");
  fs::create_directories(root / "app" / "bin");
  EXPECT_EQ(SampleApp::FindControlDir(root / "app" / "bin" / "sample-app"), root / ".tolvar");
  EXPECT_EQ(SampleApp::FindControlDir(root / "sample-app"), root / ".tolvar");

  TempDir elsewhere;
  EXPECT_EQ(SampleApp::FindControlDir(elsewhere / "sample-app"), std::nullopt);
}

TEST(SampleAppMailbox, RemovesOnlyItsOwnPidFile) {
  TempDir control;
  SampleApp::WritePidFile(control.Path(), 1234);
  EXPECT_EQ(ReadFileText(control / SampleApp::AppPidFileName), "1234");
  SampleApp::RemovePidFileIfOwn(control.Path(), 999);
  EXPECT_TRUE(fs::exists(control / SampleApp::AppPidFileName)) << "another instance's pid file";
  SampleApp::RemovePidFileIfOwn(control.Path(), 1234);
  EXPECT_FALSE(fs::exists(control / SampleApp::AppPidFileName));
  SampleApp::RemovePidFileIfOwn(control.Path(), 1234);  // already gone: nothing to do
}

template <class F>
bool WaitFor(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The installed program as the installer sees it: it announces itself in the
// pid file while it runs, takes URLs handed over before and during its run,
// and leaves no pid file behind.
TEST(SampleApp, RunsUnderAnInstallRootAndSharesTheControlFiles) {
  TempDir root;
  fs::path control = root / ".tolvar";
  fs::create_directories(control);
  fs::create_directories(root / "app");
  fs::path program = root / "app" / "sample-app";
  fs::copy_file(SAMPLE_APP_PATH, program);
  WriteFileText(control / SampleApp::UrlMailboxName, "app://before\n");

  fs::path output = root / "out.txt";
  pid_t pid = TolvarTest::StartProgram(program, {"--stay-ms=1500", "--flag", "two words"}, output);
  ASSERT_GT(pid, 0);
  fs::path pid_file = control / SampleApp::AppPidFileName;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pid_file) && ReadFileText(pid_file) == std::to_string(pid); }));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(control / SampleApp::UrlMailboxName); }));
  {
    std::ofstream mailbox(control / SampleApp::UrlMailboxName, std::ios::app);
    mailbox << "app://during\n";
  }

  EXPECT_EQ(TolvarTest::WaitForProgram(pid), 0);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(control / SampleApp::UrlMailboxName));

  std::string text = ReadFileText(output);
  EXPECT_NE(text.find("running with 3 argument(s): [--stay-ms=1500] [--flag] [two words]"), std::string::npos) << text;
  auto before = text.find("URL from the mailbox: app://before");
  auto during = text.find("URL from the mailbox: app://during");
  EXPECT_NE(before, std::string::npos) << text;
  EXPECT_NE(during, std::string::npos) << text;
  EXPECT_LT(before, during);
  EXPECT_NE(text.find("done"), std::string::npos) << text;
}

}  // namespace
