#include "Quarn.Installer/pages/welcome_page_model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Quarn.Installer/pages/page_texts.hpp"

namespace {

using Quarn::WelcomePageModel;
using Quarn::Tolvar::TolvarBootstrapper;
using Quarn::Tolvar::TolvarSession;

std::shared_ptr<TolvarBootstrapper> SomeBootstrapper() {
  return std::make_shared<TolvarBootstrapper>(
      TolvarExpress::Engine::ResolvedRelease{},
      TolvarExpress::State::InstallPaths("/tmp/quarn-root", "quarn-installer"),
      TolvarBootstrapper::ProcessContext{}, nullptr, nullptr);
}

class WelcomePage : public ::testing::Test {
 protected:
  void SetUp() override { TolvarSession::SetCurrent(nullptr); }
  void TearDown() override { TolvarSession::SetCurrent(nullptr); }

  WelcomePageModel Make(std::function<std::shared_ptr<TolvarBootstrapper>()> resolve) {
    WelcomePageModel::Actions actions;
    actions.PressFeedback = [this](std::function<void()> pressed) {
      steps_.push_back("press");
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
    actions.NavigateToInstallation = [this] { steps_.push_back("navigate"); };
    actions.Fail = [this](std::exception_ptr) { steps_.push_back("error page"); };
    return WelcomePageModel("1.4.2", std::move(actions));
  }

  std::vector<std::string> steps_;
  bool hold_press_ = false;
  std::function<void()> held_press_;
};

TEST_F(WelcomePage, InstallBeginsTelemetryResolvesOnceAndNavigates) {
  auto resolved = SomeBootstrapper();
  auto page = Make([&] { return resolved; });
  page.OnInstallTapped();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry", "resolve", "navigate"}));
  EXPECT_EQ(TolvarSession::Current(), resolved);

  page.OnInstallTapped();
  EXPECT_EQ(steps_.size(), 4u) << "a second tap starts nothing";
}

// The press is awaited: nothing begins until the press-down has ended, and a
// second report of its end starts nothing more.
TEST_F(WelcomePage, TheActionWaitsForThePressToEnd) {
  TolvarSession::SetCurrent(SomeBootstrapper());
  hold_press_ = true;
  auto page = Make([] { return SomeBootstrapper(); });
  page.OnInstallTapped();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press"}));
  ASSERT_TRUE(held_press_);
  held_press_();
  held_press_();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry", "navigate"}));
}

TEST_F(WelcomePage, AResolvedSessionIsUsedWithoutFetching) {
  auto current = SomeBootstrapper();
  TolvarSession::SetCurrent(current);
  Make([] { return SomeBootstrapper(); }).OnInstallTapped();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry", "navigate"}));
  EXPECT_EQ(TolvarSession::Current(), current);
}

TEST_F(WelcomePage, AFailedResolveEndsOnTheErrorPageWithTelemetryOn) {
  Make([]() -> std::shared_ptr<TolvarBootstrapper> {
    throw std::runtime_error("offline");
  }).OnInstallTapped();
  EXPECT_EQ(steps_, (std::vector<std::string>{"press", "telemetry", "resolve", "error page"}));
  EXPECT_EQ(TolvarSession::Current(), nullptr);
}

TEST_F(WelcomePage, VersionLine) {
  EXPECT_EQ(Make(nullptr).VersionText(), std::string(Quarn::PageTexts::VersionTextPrefix) + "1.4.2");
  EXPECT_EQ(WelcomePageModel("", {}).VersionText(), Quarn::PageTexts::VersionTextPrefix);
}

}  // namespace
