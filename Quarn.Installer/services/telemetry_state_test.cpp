/*
 * Checks the telemetry gate from both sides: by calling the filters and the sampler directly, and
 * by counting what reaches a local HTTP receiver. The same options object and client are used
 * before and after BeginTelemetry, which shows that opening the gate needs no second set-up. The
 * other tests cover how the command line shapes the options and the initial values of the start-up
 * state.
 */
#include "Quarn.Installer/services/telemetry_state.hpp"

#include <gtest/gtest.h>

#include "engine/manifests/json_value.hpp"
#include "test-support/fresh_process.hpp"
#include "test-support/post_receiver.hpp"

namespace Quarn {
namespace {

using namespace std::chrono_literals;

// The gate opens once per process and never closes: checked in a fresh
// process, where it starts closed.
TEST(TelemetryStateTest, GateDropsEverythingUntilTelemetryBeginsThenPassesEverything) {
  TolvarTest::InFreshProcess([] {
    TolvarTest::PostReceiver receiver;
    // The endpoint points at the receiver on this machine, on whatever port it got.
    CrashReportingOptions options = TelemetryState::CrashReportingOptionsFor(
        {"quarn-installer"}, "http://key@127.0.0.1:" + std::to_string(receiver.Port()) + "/5");
    CrashReporting::Init(options);
    auto now = std::chrono::system_clock::now();

    EXPECT_FALSE(TelemetryState::Enabled());
    EXPECT_EQ(options.EventFilter(CrashEvent{}, CrashHint{}), std::nullopt);
    EXPECT_EQ(options.TransactionFilter(CrashTransaction{}, CrashHint{}), std::nullopt);
    EXPECT_EQ(options.TracesSampler(SamplingContext{}), 0.0);
    CrashReporting::CaptureException(std::make_exception_ptr(std::runtime_error("before the user agreed")));
    CrashReporting::Current()->CaptureTransaction("install", "run", now, now);
    CrashReporting::EndSession(SessionEndStatus::Exited);
    // Without a completed flush an empty receiver would prove nothing, as a post could still be on
    // its way.
    ASSERT_TRUE(CrashReporting::Flush(2s));
    EXPECT_TRUE(receiver.Posts().empty());

    TelemetryState::BeginTelemetry();
    EXPECT_TRUE(TelemetryState::Enabled());
    EXPECT_TRUE(options.EventFilter(CrashEvent{}, CrashHint{}).has_value());
    EXPECT_TRUE(options.TransactionFilter(CrashTransaction{}, CrashHint{}).has_value());
    EXPECT_EQ(options.TracesSampler(SamplingContext{}), 1.0);
    CrashReporting::CaptureException(std::make_exception_ptr(std::runtime_error("after")));
    CrashReporting::Current()->CaptureTransaction("install", "run", now, now);
    CrashReporting::EndSession(SessionEndStatus::Exited);
    ASSERT_TRUE(CrashReporting::Flush(5s));
    // The session that BeginTelemetry started, the event, the transaction, the session's end.
    auto posts = receiver.Posts();
    // Nothing captured before the gate opened is sent late: the three calls above it would
    // otherwise raise this count.
    ASSERT_EQ(posts.size(), 4u);
    std::vector<std::string> kinds;
    for (const auto& post : posts) {
      // The second line of a post's body is the item's header, a JSON object whose type names what
      // was sent. The first cut drops the line before it, the second drops the payload after it.
      std::string item_header = post.Body.substr(post.Body.find('\n') + 1);
      item_header = item_header.substr(0, item_header.find('\n'));
      kinds.push_back(TolvarExpress::Manifests::ParseJson(item_header).FindLast("type")->GetString());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"session", "event", "transaction", "session"}));
  });
}

TEST(TelemetryStateTest, CrashReportingOptionsFollowTheCommandLine) {
  // A fixed endpoint that is not empty, so that a dropped endpoint can be told from a kept one
  // whatever the build configures.
  const std::string endpoint = "https://key@reports.example/1";
  struct Case {
    std::vector<std::string> arguments;
    std::string expected_endpoint;
  };
  const std::vector<Case> cases = {
      {{"quarn-installer"}, endpoint},
      {{"quarn-installer", "--no-crash-reports"}, ""},
      {{"--no-crash-reports"}, ""},  // the program path counts too
      {{"quarn-installer", "--No-Crash-Reports"}, endpoint},  // flags are case-sensitive
      {{"quarn-installer", "--no-crash-reports=1"}, endpoint},
  };
  for (const auto& c : cases) {
    // Names the failing case by its arguments.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    CrashReportingOptions options = TelemetryState::CrashReportingOptionsFor(c.arguments, endpoint);
    EXPECT_EQ(options.Endpoint, c.expected_endpoint);
    EXPECT_FALSE(options.AutoSessionTracking);
    EXPECT_EQ(options.Release, TelemetryState::InformationalVersion);
    EXPECT_TRUE(options.EventFilter && options.TransactionFilter && options.TracesSampler);
  }
  // This build's own endpoint is a setting of the build; none is configured by default.
  EXPECT_EQ(TelemetryState::CrashReportingOptionsFor({"x"}).Endpoint, TelemetryState::CrashReportingEndpoint);
}

TEST(TelemetryStateTest, StartUpStateStartsEmpty) {
  // Holds only while nothing earlier in the same process has written to ZeState.
  EXPECT_FALSE(ZeState::IsNotLaunchedFromRootFolder);
  EXPECT_EQ(ZeState::StartupError, nullptr);
}

}  // namespace
}  // namespace Quarn
