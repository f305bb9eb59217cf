#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test-support/temp_dir.hpp"
#include "tools/sample-app/app_files.hpp"

extern char** environ;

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

// Starts program with its standard output going to output.
pid_t SpawnWithOutput(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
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
  pid_t pid = SpawnWithOutput(program, {"--stay-ms=1500", "--flag", "two words"}, output);
  ASSERT_GT(pid, 0);
  fs::path pid_file = control / SampleApp::AppPidFileName;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pid_file) && ReadFileText(pid_file) == std::to_string(pid); }));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(control / SampleApp::UrlMailboxName); }));
  {
    std::ofstream mailbox(control / SampleApp::UrlMailboxName, std::ios::app);
    mailbox << "app://during\n";
  }

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
