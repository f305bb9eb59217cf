/*
 * Drives the Install action of the welcome page without threads or a window. The fixture's Make
 * wires each action to a recorder: steps_ keeps the order of calls, while off_ui_ and ui_ hold
 * queued work until the test runs it. That lets a test stop between resolving and storing and look
 * at the session in between. The session is process-wide state, so the fixture clears it around
 * each test.
 */
#include "Quarn.Installer/pages/welcome_page_model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Quarn.Installer/pages/page_texts.hpp"

namespace {

using Quarn::WelcomePageModel;
using Quarn::Tolvar::TolvarBootstrapper;
using Quarn::Tolvar::TolvarSession;

// Each call returns a new object, so comparing pointers tells whether the session holds the
// resolved bootstrapper or one that was there before.
std::shared_ptr<TolvarBootstrapper> SomeBootstrapper() {
  return std::make_shared<TolvarBootstrapper>(
      TolvarExpress::Engine::ResolvedRelease{},
      TolvarExpress::State::InstallPaths("/tmp/quarn-root", "quarn-installer"),
      TolvarBootstrapper::ProcessContext{}, nullptr, nullptr);
}

class WelcomePage : public ::testing::Test {
 protected:
  // Clearing before as well as after keeps a session left by another test from skipping the
  // resolve step.
  void SetUp() override { TolvarSession::SetCurrent(nullptr); }
  void TearDown() override { TolvarSession::SetCurrent(nullptr); }

  WelcomePageModel Make(std::function<std::shared_ptr<TolvarBootstrapper>()> resolve) {
    WelcomePageModel::Actions actions;
    actions.PressFeedback = [this](std::function<void()> pressed) {
      steps_.push_back("press");
      // Holding the callback leaves the action waiting in the middle of the press; otherwise the
      // press ends at once, inside the call.
      if (hold_press_) {
        held_press_ = std::move(pressed);
      } else {
        pressed();
      }
    };
    actions.BeginTelemetry = [this] { steps_.push_back("telemetry"); };
    actions.Resolve = [this, resolve] {
      steps_.push_back("resolve");
      return resolve();
    };
    // Queued instead of run, so a test can see that OnInstallTapped returned before the resolve
    // started.
    actions.RunOffUi = [this](std::function<void()> work) { off_ui_.push_back(std::move(work)); };
    actions.PostToUi = [this](std::function<void()> action) { ui_.push_back(std::move(action)); };
    actions.NavigateToInstallation = [this] {
      steps_.push_back("navigate");
      // Captured at the moment of navigation, which shows that the session was filled before the
      // page changed and not just by the end.
      session_at_navigation_ = TolvarSession::Current();
    };
    actions.Fail = [this](std::exception_ptr) { steps_.push_back("error page"); };
    return WelcomePageModel("1.4.2", std::move(actions));
  }

  // Runs the work handed off the UI thread, then what it posted back.
  void Drain() {
    // Each queue is emptied before its items run, so work that queues more does not alter the list
    // being walked. Actions posted by the first loop run in the second.
    for (auto& work : std::exchange(off_ui_, {})) work();
    for (auto& action : std::exchange(ui_, {})) action();
  }

  std::vector<std::string> steps_;
  std::vector<std::function<void()>> off_ui_;
  std::vector<std::function<void()>> ui_;
  std::shared_ptr<TolvarBootstrapper> session_at_navigation_;
  bool hold_press_ = false;
  std::function<void()> held_press_;
};

// The resolve is handed off the UI thread; its result reaches the session
// only back on the UI thread, before the navigation.
TEST_F(WelcomePage, InstallBeginsTelemetryResolvesOffTheUiThreadOnceAndNavigates) {
  auto resolved = SomeBootstrapper();
  auto page = Make([&] { return resolved; });
  page.OnInstallTapped();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry"}));
  ASSERT_EQ(off_ui_.size(), 1u) << "the resolve waits off the UI thread";
  // Runs just the first half of Drain, leaving the posted result waiting in ui_ for the checks
  // below.
  for (auto& work : std::exchange(off_ui_, {})) work();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry", "resolve"}));
  EXPECT_EQ(TolvarSession::Current(), nullptr) << "stored off the UI thread";
  ASSERT_EQ(ui_.size(), 1u);
  Drain();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry", "resolve", "navigate"}));
  EXPECT_EQ(TolvarSession::Current(), resolved);
  EXPECT_EQ(session_at_navigation_, resolved);

  // The model's running flag stays set after a finished action, so the four recorded steps remain
  // four.
  page.OnInstallTapped();
  Drain();
  EXPECT_EQ(steps_.size(), 4u) << "a second tap starts nothing";
}

// The press is awaited: nothing begins until the press-down has ended, and a
// second report of its end starts nothing more.
TEST_F(WelcomePage, TheActionWaitsForThePressToEnd) {
  // With a session already present the action ends without queued work, so no Drain is needed.
  TolvarSession::SetCurrent(SomeBootstrapper());
  hold_press_ = true;
  auto page = Make([] { return SomeBootstrapper(); });
  page.OnInstallTapped();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press"}));
  ASSERT_TRUE(held_press_);
  held_press_();
  // The model's one-shot flag swallows this call; otherwise telemetry and navigate would each
  // appear twice.
  held_press_();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry", "navigate"}));
}

TEST_F(WelcomePage, AResolvedSessionIsUsedWithoutFetching) {
  auto current = SomeBootstrapper();
  TolvarSession::SetCurrent(current);
  // The temporary model is gone after this statement, which works because this path queues nothing
  // that refers back to it.
  Make([] { return SomeBootstrapper(); }).OnInstallTapped();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry", "navigate"}));
  EXPECT_TRUE(off_ui_.empty());
  EXPECT_EQ(TolvarSession::Current(), current);
}

TEST_F(WelcomePage, AFailedResolveEndsOnTheErrorPageWithTelemetryOn) {
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void.
  auto page = Make([]() -> std::shared_ptr<TolvarBootstrapper> { throw std::runtime_error("offline"); });
  page.OnInstallTapped();
  Drain();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry", "resolve", "error page"}));
  EXPECT_EQ(TolvarSession::Current(), nullptr);
}

TEST_F(WelcomePage, VersionLine) {
  // An empty resolve is enough here, since VersionText uses only the prefix and the stored
  // version.
  EXPECT_EQ(Make(nullptr).VersionText(), std::string(Quarn::PageTexts::VersionTextPrefix) + "1.4.2");
  EXPECT_EQ(WelcomePageModel("", {}).VersionText(), Quarn::PageTexts::VersionTextPrefix);
}

}  // namespace
