/*
 * Feeds progress reports to InstallationPageModel under a hand-driven clock and checks the texts,
 * progress and notices that result. Report sends one report and drains the UI queue at once, so
 * the expectations after it see its full effect. Time moves only through Advance, which makes
 * throttling and rate windows exact. Rate tests start the stopwatch first, as the flow does before
 * a run.
 */
#include "Quarn.Installer/pages/installation_page_model.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "Quarn.Installer/pages/installation_texts.hpp"
#include "test-support/fixed_clock.hpp"

namespace {

using namespace std::chrono_literals;
using Quarn::InstallationPageModel;
using TolvarExpress::Engine::UpdateProgress;
namespace Texts = Quarn::InstallationTexts;
namespace Engine = TolvarExpress::Engine;

// Stands for an absent optional, so that tests can tell it from a present but empty text.
const std::string kNone = "(none)";
constexpr std::int64_t MiB = 1024 * 1024;

// A page with a UI queue the test runs by hand and one test time that drives
// both the throttle's clock and the rate's stopwatch.
class PageFixture : public ::testing::Test {
 protected:
  // page_ is declared last because MakeOptions copies clock_, and because an in-place page already
  // notifies into notified_ from its constructor.
  explicit PageFixture(bool in_place = false) : page_(in_place, MakeOptions()) {}

  InstallationPageModel::Options MakeOptions() {
    InstallationPageModel::Options options;
    options.PostToUi = [this](std::function<void()> action) { ui_queue_.push_back(std::move(action)); };
    options.PropertyChanged = [this](std::string_view name) { notified_.emplace_back(name); };
    options.DriveFill = [this](double value) { fills_.push_back(value); };
    options.ThrottleClock = clock_;
    // Reads now_ at each call, so a later Advance is seen by the page without touching its
    // options.
    options.SteadyNow = [this] { return std::chrono::steady_clock::time_point(now_); };
    return options;
  }

  void Advance(std::chrono::milliseconds step) {
    now_ += step;
    // Both clocks must show the same time; moving only one would separate the throttle from the
    // rate.
    clock_->Set(std::chrono::system_clock::time_point(now_));
  }

  // Reports a download at the current time and runs the UI queue.
  void Report(const UpdateProgress& report) {
    page_.OnProgress(report);
    RunUi();
  }

  void RunUi() {
    while (!ui_queue_.empty()) {
      auto action = std::move(ui_queue_.front());
      ui_queue_.pop_front();
      action();
    }
  }

  static UpdateProgress Download(std::int64_t received, std::optional<std::int64_t> total,
                                 std::optional<double> fraction, std::string item = "app") {
    return UpdateProgress{std::string(Engine::DownloadPhase), item, received, total, fraction};
  }

  std::string Bytes() const { return page_.DownloadedBytes().value_or(kNone); }
  std::string Speed() const { return page_.SpeedText().value_or(kNone); }

  // Same starting point as clock_, so the first Advance moves both clocks by the same step.
  std::chrono::nanoseconds now_ = 1000h;
  std::shared_ptr<TolvarTest::FixedClock> clock_ =
      std::make_shared<TolvarTest::FixedClock>(std::chrono::system_clock::time_point(1000h));
  std::deque<std::function<void()>> ui_queue_;
  std::vector<std::string> notified_;
  std::vector<double> fills_;
  InstallationPageModel page_;
};

class InPlacePage : public PageFixture {
 protected:
  // TEST_F builds fixtures with their default constructor, so the in-place case needs a class of
  // its own.
  InPlacePage() : PageFixture(true) {}
};

TEST_F(PageFixture, StartsAsAFreshInstall) {
  EXPECT_EQ(page_.InstallingTitleText(), Texts::InstallTitleText);
  EXPECT_EQ(page_.PhaseText(), Texts::PreparingPhaseText);
  EXPECT_EQ(page_.ProgressPercentText(), "0%");
  EXPECT_FALSE(page_.HasVisibleDownloadBytes());
  EXPECT_EQ(Speed(), kNone);
}

TEST_F(InPlacePage, RunningInPlaceIsAnUpdate) { EXPECT_EQ(page_.InstallingTitleText(), Texts::UpdateTitleText); }

// At most one download detail per 50 ms: the first passes, one inside the
// interval is dropped for good, the next one after it passes; other phases
// are never held back.
TEST_F(PageFixture, DownloadDetailsAreThrottledOtherPhasesAreNot) {
  page_.StartSpeedStopwatch();
  Report(Download(1 * MiB, 10 * MiB, 0.1, "first"));
  EXPECT_EQ(page_.PhaseText(), "Downloading first...");
  Advance(10ms);
  Report(Download(2 * MiB, 10 * MiB, 0.2, "second"));
  EXPECT_EQ(page_.PhaseText(), "Downloading first...");
  EXPECT_EQ(page_.TotalProgress(), 0.1);
  // Now 50 ms after "first", which is enough to pass. The dropped report did not restart the
  // interval, or only 40 ms would count.
  Advance(40ms);
  Report(Download(3 * MiB, 10 * MiB, 0.3, "third"));
  EXPECT_EQ(page_.PhaseText(), "Downloading third...");
  EXPECT_EQ(Bytes(), "3.0 MB / 10.0 MB");
  // A download would be dropped this soon after "third"; the start phase gets through.
  Advance(1ms);
  Report(UpdateProgress{std::string(Engine::StartPhase), std::nullopt, 0, std::nullopt, std::nullopt});
  EXPECT_EQ(page_.PhaseText(), Texts::StartPhaseText);
}

TEST_F(PageFixture, PhasesMapToTextsProgressAndTheByteRow) {
  page_.StartSpeedStopwatch();
  // Longer than the 500 ms window, so this report also sets a rate (1.5 MB in 0.6 s, or 2.5 MB/s)
  // that the apply phase then has to clear.
  Advance(600ms);
  Report(Download(MiB + MiB / 2, 10 * MiB, 0.15));
  EXPECT_EQ(Bytes(), "1.5 MB / 10.0 MB");
  EXPECT_TRUE(page_.HasVisibleDownloadBytes());
  EXPECT_EQ(page_.ProgressPercentText(), "15%");

  Advance(1ms);
  Report(UpdateProgress{std::string(Engine::ApplyPhase), std::nullopt, 0, std::nullopt, std::nullopt});
  EXPECT_EQ(page_.PhaseText(), Texts::ApplyPhaseText);
  EXPECT_EQ(Bytes(), kNone);
  EXPECT_EQ(Speed(), kNone);
  EXPECT_FALSE(page_.HasVisibleDownloadBytes());
  EXPECT_EQ(page_.ProgressPercentText(), "95%");

  // Phases are matched exactly, so another spelling or an empty one leaves the page as it was,
  // even with bytes and a fraction attached.
  for (const char* ignored : {"Download", "DONE", "unknown", ""}) {
    Report(UpdateProgress{ignored, "x", 5, 10, 0.5});
    EXPECT_EQ(page_.PhaseText(), Texts::ApplyPhaseText) << ignored;
  }

  Report(UpdateProgress{std::string(Engine::DonePhase), std::nullopt, 0, std::nullopt, std::nullopt});
  EXPECT_EQ(page_.PhaseText(), Texts::DonePhaseText);
  EXPECT_EQ(page_.ProgressPercentText(), "100%");

  page_.PostCompletion();
  RunUi();
  EXPECT_EQ(page_.PhaseText(), Texts::CompletedPhaseText);
  EXPECT_EQ(page_.TotalProgress(), 1.0);
  // Completion replaces the absent value left by the apply phase with an empty text; the row stays
  // hidden either way.
  EXPECT_EQ(Bytes(), "");
  EXPECT_FALSE(page_.HasVisibleDownloadBytes());
}

// Without a positive total only the phase text moves; a total without a
// fraction is 0 %.
TEST_F(PageFixture, ADownloadWithoutTotalChangesOnlyThePhase) {
  page_.StartSpeedStopwatch();
  Advance(600ms);
  // A sized report first, so that there are progress, bytes and a rate for the unsized ones to
  // leave alone.
  Report(Download(4 * MiB, 8 * MiB, 0.5));
  std::string bytes = Bytes(), speed = Speed();
  for (std::optional<std::int64_t> total : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
    // Enough to pass the throttle and to close a rate window, so an unchanged rate shows that the
    // report stopped at the total check.
    Advance(600ms);
    Report(Download(6 * MiB, total, 0.9, "unsized"));
    EXPECT_EQ(page_.PhaseText(), "Downloading unsized...");
    EXPECT_EQ(page_.TotalProgress(), 0.5);
    EXPECT_EQ(Bytes(), bytes);
    EXPECT_EQ(Speed(), speed);
  }
  // Clears the 50 ms throttle, so the missing fraction really reaches the page and takes progress
  // from 0.5 to 0.
  Advance(100ms);
  Report(Download(7 * MiB, 8 * MiB, std::nullopt));
  EXPECT_EQ(page_.TotalProgress(), 0.0);
}

TEST_F(PageFixture, RateIsTheMeanOverWindowsLongerThanHalfASecond) {
  struct Step {
    // Time since the previous row, while received is the running total of bytes.
    std::chrono::milliseconds after;
    std::int64_t received;
    const char* speed;
  };
  const std::int64_t one_mb_second = 1024 * 1024;
  // The first row takes no sample, so the second measures 1.0 s and all bytes from the start. The
  // third counts 2,097,153 - 1,048,576 = 1,048,577 bytes over 1 s. The fourth counts 1,048,576
  // bytes over 2 s, which is 512 KB/s.
  const Step steps[] = {
      {500ms, 100 * 1024, "(none)"},                                  // exactly 0.5 s: no sample yet
      {500ms, one_mb_second, "1024 KB/s"},                            // the window since the start: exactly 1,048,576 B/s
      {1000ms, one_mb_second + 1048577, "1.0 MB/s"},                  // one byte per second more: MB/s
      {2000ms, one_mb_second + 1048577 + one_mb_second, "512 KB/s"},  // a slow window
  };
  page_.StartSpeedStopwatch();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.speed);
    Advance(step.after);
    Report(Download(step.received, 100 * MiB, 0.1));
    EXPECT_EQ(Speed(), step.speed);
  }
}

TEST_F(PageFixture, SettersNotifyEveryTimeAndDriveTheFill) {
  page_.SetDownloadedBytes(std::string("x"));
  page_.SetDownloadedBytes(std::string("x"));
  page_.SetTotalProgress(0.25);
  page_.SetSpeedText(std::nullopt);
  // The setters run directly, without the queue, so this is their call order with each derived
  // property right after its source. A fresh install notifies nothing while it is constructed, so
  // the list starts with the first setter.
  EXPECT_EQ(notified_, (std::vector<std::string>{"DownloadedBytes", "HasVisibleDownloadBytes", "DownloadedBytes",
                                                 "HasVisibleDownloadBytes", "TotalProgress", "ProgressPercentText",
                                                 "SpeedText"}));
  EXPECT_EQ(fills_, std::vector<double>{0.25});
}

}  // namespace
