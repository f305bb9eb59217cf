/*
 * These tests start real child processes through SystemProcessRunner and judge the outcome from
 * outside: by a report the helper program writes into a temporary folder, by the exception thrown,
 * or by the child's /proc entry. Start does not wait for the child's work, so the tests that read
 * a report poll for it with WaitForReport first. ParseRecord then splits the "record" form into
 * working folder and arguments.
 */
#include "engine/abstractions/process_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Abstractions {
namespace {

namespace fs = std::filesystem;

const fs::path kHelper = fs::path(TOLVAR_TESTHELPER_DIR) / "child_testhelper";

// The helper writes its report atomically; wait for it to appear.
std::string WaitForReport(const fs::path& path) {
  // A steady clock keeps the 20-second limit right even if the system time is changed meanwhile. A
  // child that never reports thus fails the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no report from the child");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return TolvarTest::ReadFileText(path);
}

struct Recorded {
  std::string working_folder;
  std::vector<std::string> arguments;
};

// The first line is the folder; each argument follows as its length, a colon, its bytes and one
// separator byte. The length prefix lets an argument be empty or hold a newline or colon itself.
// For "3:a;b" at pos 0 the colon is at 1, so the next entry starts at 1 + 1 + 3 + 1 = 6.
Recorded ParseRecord(const std::string& text) {
  Recorded recorded;
  std::size_t pos = text.find('\n');
  recorded.working_folder = text.substr(0, pos);
  ++pos;
  while (pos < text.size()) {
    std::size_t colon = text.find(':', pos);
    std::size_t length = std::stoul(text.substr(pos, colon - pos));
    recorded.arguments.push_back(text.substr(colon + 1, length));
    pos = colon + 1 + length + 1;
  }
  return recorded;
}

TEST(SystemProcessRunnerTest, ArgumentsArriveUnchanged) {
  TolvarTest::TempDir dir;
  const std::vector<std::string> arguments = {
      "with space", "quote\"d", "'single'", "*", "$HOME", "", "back\\slash", "a;b|c&d", "new\nline", "--flag=x y",
      "`echo`", "\u00e9t\u00e9"};
  ProcessStartSpec spec;
  spec.FileName = kHelper.string();
  spec.Arguments = {"record", (dir / "report").string()};
  spec.Arguments.insert(spec.Arguments.end(), arguments.begin(), arguments.end());
  spec.WorkingDirectory = dir.Path().string();

  int pid = SystemProcessRunner::Instance()->Start(spec);
  EXPECT_GT(pid, 0);
  Recorded recorded = ParseRecord(WaitForReport(dir / "report"));
  EXPECT_EQ(recorded.arguments, arguments);
  // Canonical form resolves symbolic links in the temporary path, which would otherwise make equal
  // folders compare unequal.
  EXPECT_EQ(fs::path(recorded.working_folder), fs::canonical(dir.Path()));
}

TEST(SystemProcessRunnerTest, WorkingFolderDefaultsToTheProgramsFolder) {
  TolvarTest::TempDir dir;
  ProcessStartSpec spec{kHelper.string(), {"record", (dir / "report").string()}, std::nullopt, true};
  SystemProcessRunner().Start(spec);
  EXPECT_EQ(fs::path(ParseRecord(WaitForReport(dir / "report")).working_folder), fs::canonical(kHelper.parent_path()));
}

TEST(SystemProcessRunnerTest, ProgramThatCannotStartRaises) {
  TolvarTest::TempDir dir;
  const std::vector<ProcessStartSpec> specs = {
      {(dir / "missing-program").string(), {}, std::nullopt, false},
      {"tolvar-surely-not-on-path", {}, std::nullopt, false},
      {kHelper.string(), {"exit"}, (dir / "missing-folder").string(), false},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.FileName);
    EXPECT_THROW(SystemProcessRunner().Start(spec), Core::FileNotFoundException);
  }
}

TEST(SystemProcessRunnerTest, EndedChildIsReaped) {
  int pid = SystemProcessRunner().Start({kHelper.string(), {"exit"}, std::nullopt, false});
  ASSERT_GT(pid, 0);
  // A zombie keeps its /proc entry (state Z) until it is waited for.
  fs::path entry = "/proc/" + std::to_string(pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The test never waits for the child itself, so the entry can vanish only if something else
  // reaps it. Running into the deadline just ends the loop; the expectation below then fails and
  // prints the process state.
  while (fs::exists(entry) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(entry)) << TolvarTest::ReadFileText(entry / "stat");
}

TEST(SystemProcessRunnerTest, ChildInheritsOnlyTheStandardStreams) {
  TolvarTest::TempDir dir;
  // Deliberately opened without close-on-exec: the runner must still not pass it on.
  int leaky = ::open((dir / "leaky").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaky, 0);
  // The descriptor must still be open in this process while the child starts, or the test would
  // prove nothing.
  SystemProcessRunner().Start({kHelper.string(), {"fds", (dir / "report").string()}, std::nullopt, false});
  std::string report = WaitForReport(dir / "report");
  ::close(leaky);

  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    int fd = std::stoi(line.substr(0, line.find(' ')));
    EXPECT_LE(fd, 2) << line;
  }
  // The name check also catches the file sitting behind a descriptor from 0 to 2, which the number
  // check lets through.
  EXPECT_EQ(report.find("leaky"), std::string::npos) << report;
}

}  // namespace
}  // namespace TolvarExpress::Abstractions
