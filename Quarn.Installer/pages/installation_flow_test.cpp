/*
 * Runs the whole installation flow on the test's own thread against a fake bootstrapper and checks
 * the order of its effects. The fake and the flow's actions write to the same steps_ list, so one
 * comparison covers calls from both sides. UI actions only collect in ui_ until a test drains
 * them, which lets it look at the page partway through or after the flow. The session's current
 * bootstrapper is global state, so the fixture clears it around each test.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <vector>

#include "test-support/fake_bootstrapper.hpp"
#include "Quarn.Installer/pages/installation_page_model.hpp"
#include "Quarn.Installer/pages/installation_texts.hpp"

namespace {

using namespace std::chrono_literals;
using Quarn::InstallationPageModel;
using Quarn::Tolvar::FakeBootstrapper;
using Quarn::Tolvar::TolvarBootstrapper;
using Quarn::Tolvar::TolvarSession;
using TolvarExpress::Abstractions::ProcessStartSpec;
using TolvarExpress::Engine::BootstrapOutcome;
using TolvarExpress::Engine::UpdateProgress;
namespace Texts = Quarn::InstallationTexts;
namespace Engine = TolvarExpress::Engine;

using Steps = std::vector<std::string>;

class InstallationFlow : public ::testing::Test {
 protected:
  InstallationFlow() : page_(false, PageOptions()) {}
  void SetUp() override { TolvarSession::SetCurrent(nullptr); }
  void TearDown() override { TolvarSession::SetCurrent(nullptr); }

  InstallationPageModel::Options PageOptions() {
    InstallationPageModel::Options options;
    options.PostToUi = [this](std::function<void()> action) { ui_.push_back(std::move(action)); };
    return options;
  }

  InstallationPageModel::FlowActions Actions(std::shared_ptr<FakeBootstrapper> resolved) {
    InstallationPageModel::FlowActions actions;
    // A null argument makes resolving throw, so tests that fill the session pass nullptr: an
    // unexpected call would show up as a "resolve" step and an error page.
    actions.Resolve = [this, resolved]() -> std::shared_ptr<TolvarBootstrapper> {
      steps_.push_back("resolve");
      if (!resolved) throw std::runtime_error("resolve failed");
      return resolved;
    };
    actions.Delay = [this](std::chrono::milliseconds delay) { steps_.push_back("wait " + std::to_string(delay.count())); };
    actions.Launch = [this](const ProcessStartSpec& spec) { steps_.push_back("launch " + spec.FileName); };
    actions.Exit = [this] { steps_.push_back("exit"); };
    actions.Fail = [this](std::exception_ptr error) {
      try {
        // Rethrowing is the way to read the message out of an exception_ptr; it becomes part of
        // the recorded step.
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        steps_.push_back(std::string("error page: ") + e.what());
      }
    };
    // Copies the pointer held at this moment, so a test that wants a fresh logger must replace
    // log_ before calling Actions.
    actions.Log = log_;
    return actions;
  }

  void RunUi() {
    while (!ui_.empty()) {
      // The action is moved out and popped before it runs, so it may post further actions to the
      // queue.
      auto action = std::move(ui_.front());
      ui_.pop_front();
      action();
    }
  }

  std::shared_ptr<FakeBootstrapper> Fake(BootstrapOutcome outcome, std::string failing = "") {
    return std::make_shared<FakeBootstrapper>(steps_, outcome, std::move(failing));
  }

  Steps steps_;
  std::deque<std::function<void()>> ui_;
  std::shared_ptr<TolvarExpress::Core::CapturingLogger> log_ = std::make_shared<TolvarExpress::Core::CapturingLogger>();
  InstallationPageModel page_;
};

TEST_F(InstallationFlow, UpdatesRegistersLaunchesAndExits) {
  for (auto outcome : {BootstrapOutcome::Updated, BootstrapOutcome::UpToDate}) {
    steps_.clear();
    auto current = Fake(outcome);
    TolvarSession::SetCurrent(current);
    // Draining the queue here shows what had been posted by then. On the second pass the page
    // still reads as completed from the first, so the text must have been set anew.
    current->DuringStop = [this] {
      RunUi();
      EXPECT_EQ(page_.PhaseText(), Texts::StoppingAppPhaseText) << "shown before the application is stopped";
    };
    page_.Next(Actions(nullptr));
    // The literals pin StartDelay (600) before any work and CompletionDelay (300) between the run
    // and the registration.
    EXPECT_EQ(steps_, (Steps{"wait 600", "ensure", "stop", "run", "wait 300", "register", "build launch",
                             "launch /root/app", "exit"}));
    RunUi();
    EXPECT_EQ(page_.PhaseText(), Texts::CompletedPhaseText);
    EXPECT_EQ(page_.ProgressPercentText(), "100%");
    EXPECT_FALSE(page_.HasVisibleDownloadBytes());
  }
}

// A relaunched run still shows completion for 300 ms, but the registration, the launch data and
// the launch are all skipped.
TEST_F(InstallationFlow, ARelaunchedInstallerExitsWithoutLaunching) {
  TolvarSession::SetCurrent(Fake(BootstrapOutcome::Relaunched));
  page_.Next(Actions(nullptr));
  EXPECT_EQ(steps_, (Steps{"wait 600", "ensure", "stop", "run", "wait 300", "exit"}));
  EXPECT_TRUE(log_->Contains(Texts::RelaunchExitLog));
}

// Without a session bootstrapper the flow resolves its own and leaves the
// session empty.
TEST_F(InstallationFlow, ResolvesForItselfWhenTheSessionIsEmpty) {
  page_.Next(Actions(Fake(BootstrapOutcome::UpToDate)));
  // Index 0 is the start delay "wait 600", so resolving is the first step after it.
  EXPECT_EQ(steps_.at(1), "resolve");
  EXPECT_EQ(steps_.back(), "exit");
  EXPECT_EQ(TolvarSession::Current(), nullptr);
}

TEST_F(InstallationFlow, EveryFailureEndsOnTheErrorPage) {
  for (const char* failing : {"resolve", "ensure", "run", "register", "build launch"}) {
    SCOPED_TRACE(failing);
    steps_.clear();
    // A new logger per round keeps an entry from an earlier failure from satisfying the checks
    // below.
    log_ = std::make_shared<TolvarExpress::Core::CapturingLogger>();
    // The session is empty here, so the fake reaches the flow through Resolve; for "resolve"
    // itself the null makes that call throw.
    page_.Next(Actions(std::string(failing) == "resolve" ? nullptr : Fake(BootstrapOutcome::Updated, failing)));
    EXPECT_EQ(steps_.back(), std::string("error page: ") + failing + " failed");
    EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "exit"), 0);
    EXPECT_TRUE(log_->Contains(Texts::FlowErrorLog));
    EXPECT_TRUE(log_->Contains(Texts::FlowEndLog));
  }
}

TEST_F(InstallationFlow, TheRunsReportsReachThePage) {
  auto current = Fake(BootstrapOutcome::Updated);
  current->Reports = {UpdateProgress{std::string(Engine::StartPhase), std::nullopt, 0, std::nullopt, std::nullopt},
                      UpdateProgress{std::string(Engine::ApplyPhase), std::nullopt, 0, std::nullopt, std::nullopt}};
  TolvarSession::SetCurrent(current);
  std::vector<std::string> phases;
  page_.Next(Actions(nullptr));
  // Drained by hand rather than with RunUi so that the phase text can be sampled after each single
  // action. Next has already returned, so all four posts are waiting: stopping, the two reports
  // and completion.
  while (!ui_.empty()) {
    auto action = std::move(ui_.front());
    ui_.pop_front();
    action();
    phases.push_back(page_.PhaseText());
  }
  EXPECT_EQ(phases, (std::vector<std::string>{std::string(Texts::StoppingAppPhaseText), std::string(Texts::StartPhaseText),
                                              std::string(Texts::ApplyPhaseText),
                                              std::string(Texts::CompletedPhaseText)}));
}

}  // namespace
