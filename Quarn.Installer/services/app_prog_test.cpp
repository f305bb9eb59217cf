#include "Quarn.Installer/services/app_prog.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/abstractions/child_process.hpp"
#include "test-support/post_receiver.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace Quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const fs::path kHelper = fs::path(TOLVAR_TESTHELPER_DIR) / "app_prog_testhelper";

struct ExitResult {
  int Code;
  SteadyClock::duration Took;
  std::string Log;
};

ExitResult RunToExit(const fs::path& root, const std::string& endpoint) {
  auto started = SteadyClock::now();
  auto child = TolvarExpress::Abstractions::ChildProcess::Start({kHelper, {root.string(), endpoint}, std::nullopt, false});
  int code = child.WaitForExit({});
  auto took = SteadyClock::now() - started;
  std::string log;
  for (const auto& entry : fs::directory_iterator(root / "logs")) log += TolvarTest::ReadFileText(entry.path());
  return {code, took, log};
}

TEST(AppProgTest, ExitEndsTheSessionAfterTheLogHoldsTheLastEvent) {
  TolvarTest::TempDir root;
  TolvarTest::PostReceiver receiver;
  ExitResult result = RunToExit(root.Path(), "http://k@127.0.0.1:" + std::to_string(receiver.Port()) + "/3");
  EXPECT_EQ(result.Code, 0);
  EXPECT_NE(result.Log.find("last event before exit"), std::string::npos);
  // Session start, the event, the session's end as exited: all sent before the end.
  auto posts = receiver.Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[2].Body.find("\"status\":\"exited\""), std::string::npos) << posts[2].Body;
}

// A report service that takes the connection and never answers holds the exit
// only for the flush's own time limit (one second): the program ends, with
// its last event in the log. How much later than the same program without
// reporting is printed; it is a figure, not a verdict, on a shared machine.
TEST(AppProgTest, AnUnreachableServiceDoesNotHoldTheExit) {
  TolvarTest::TempDir quiet_root;
  ExitResult quiet = RunToExit(quiet_root.Path(), "-");
  EXPECT_EQ(quiet.Code, 0);

  TolvarTest::TempDir root;
  TolvarTest::BlackHole hole;
  ExitResult stuck = RunToExit(root.Path(), "http://k@127.0.0.1:" + std::to_string(hole.Port()) + "/3");
  EXPECT_EQ(stuck.Code, 0);
  EXPECT_NE(stuck.Log.find("last event before exit"), std::string::npos);
  EXPECT_LT(stuck.Took, TolvarTest::HungTestLimit) << "the exit waited for the service";
  std::printf("exit with an unreachable service: %lld ms, without reporting: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stuck.Took).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet.Took).count()));
}

}  // namespace
}  // namespace Quarn
