// The checks before the window, driven through fakes of every service they
// use: which of the outcomes each situation reaches, in which order the
// services are asked, and what the pages are left with.

#include "Quarn.Installer/app/startup.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test-support/fake_bootstrapper.hpp"
#include "Quarn.Installer/app/startup_clock.hpp"
#include "Quarn.Installer/services/telemetry_state.hpp"
#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"

namespace {

using Quarn::ProcessHandle;
using Quarn::Startup;
using Quarn::ZeState;
using Quarn::Tolvar::FakeBootstrapper;
using Quarn::Tolvar::TolvarSession;
using TolvarExpress::Abstractions::ProcessStartSpec;
using TolvarExpress::Core::CapturingLogger;
using TolvarExpress::Core::DescribeError;
using Steps = std::vector<std::string>;

// The folder the fake InstallProbePath answers with. kInPlace lies under it, so that is the path
// of an installer launched in place; the sibling row in the table appends "2" to it, which shares
// the text prefix but not the folder.
const std::string kProbe = "/home/u/.local/share/Quarn";
const std::string kInPlace = kProbe + "/quarn-installer";
// Carries a query on purpose: the last test checks that "id=1" stays out of the log.
const std::string kUrl = "quarn://open/doc?id=1";

// What the application start hands back.
enum class Launch { Running, NoProcess, Exited };

// A process of our own that has ended (and been reaped).
ProcessHandle EndedProcess() {
  // The child leaves through _exit, so it neither flushes the stdio buffers it copied from the
  // test process nor runs its exit handlers.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // The handle is opened before the wait. Until it is reaped, the ended child keeps its pid, so
  // the handle cannot end up on an unrelated process that was given the same number.
  auto handle = ProcessHandle::Open(pid);
  ::waitpid(pid, nullptr, 0);
  return handle;
}

// Runs ValidateVersion against recording fakes. The services made by Fakes and the
// FakeBootstrapper write into the same steps_, so one list shows the order across both. The
// lambdas hold a plain this, so a Checks must not outlive its test.
class StartupChecks : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  // Puts back the process-wide state that the checks write, which would otherwise leak from one
  // run into the next. The table test also calls it for each row, because SetUp runs only once per
  // TEST_F.
  static void Reset() {
    ZeState::IsNotLaunchedFromRootFolder = false;
    ZeState::StartupError = nullptr;
    TolvarSession::SetCurrent(nullptr);
  }

  // Every service records its step; the step named failing raises, resolve
  // with what the engine raises when no seed host answers.
  Startup::Checks Fakes(bool app_running, bool another_installer, std::optional<std::string> executable,
                        Launch launch, bool url_refused = false) {
    // log_ has to be set before this is called, because checks.Log copies the pointer here.
    // bootstrapper_ is read only when Resolve runs.
    Startup::Checks checks;
    checks.HandOffUrl = [this, app_running, url_refused](const std::string& url) {
      Step("hand off " + url);
      return Quarn::Tolvar::DeepLink::StashResult{.Written = !url_refused, .AppRunning = app_running};
    };
    checks.EnsureSingleInstance = [this, another_installer] {
      Step("single instance");
      return !another_installer;
    };
    // These two answers record no step, so the expected lists say nothing about when or how often
    // the checks ask for them.
    checks.ExecutablePath = [executable] { return executable; };
    checks.InstallProbePath = [] { return kProbe; };
    checks.Resolve = [this](std::shared_ptr<TolvarExpress::Core::ILogger> log) {
      EXPECT_EQ(log, log_) << "the engine logs into the installer's log";
      Step("resolve");
      return bootstrapper_;
    };
    checks.StartApplication = [this, launch](const ProcessStartSpec& spec) -> std::optional<ProcessHandle> {
      Step("start " + spec.FileName);
      switch (launch) {
        case Launch::Running:
          // The test's own pid stands for an application that is certainly still running when the
          // checks look at it.
          return ProcessHandle::Open(::getpid());
        case Launch::NoProcess:
          return std::nullopt;
        case Launch::Exited:
          return EndedProcess();
      }
      return std::nullopt;
    };
    // Both exits return here, so a step the checks took after them would appear in steps_. They
    // write to the list directly instead of through Step, so failing_ cannot make them raise.
    checks.Exit = [this] { steps_.push_back("exit"); };
    checks.ExitAtOnce = [this](int code) { steps_.push_back("exit at once " + std::to_string(code)); };
    checks.Log = log_;
    return checks;
  }

  // Records first and raises afterwards, so a failing service is still the last entry of its row's
  // steps. An empty failing_ matches no step, as every step has a name. Failures inside the
  // bootstrapper ("recover", "register") are not raised here: the table passes the same name to
  // FakeBootstrapper.
  void Step(const std::string& name) {
    steps_.push_back(name);
    if (name != failing_) return;
    if (name == "resolve")
      throw TolvarExpress::Abstractions::ContentNotFoundException(
          "config.json",
          std::make_exception_ptr(TolvarExpress::Core::HttpRequestException("Connection refused", 0)));
    throw std::runtime_error(name + " failed");
  }

  Steps steps_;
  std::string failing_;
  std::shared_ptr<FakeBootstrapper> bootstrapper_;
  std::shared_ptr<CapturingLogger> log_;
};

// One table row per situation. Each row compares the full list of steps, the two ZeState fields,
// the current session and the last log entry, so an additional call fails it just as a missing one
// does.
TEST_F(StartupChecks, EachSituationReachesItsOutcome) {
  // The whole path to a launch: everything up to the start of the application, without the exit.
  // Only a start that yields a running process adds "exit" to it.
  const Steps to_launch = {"single instance", "resolve",      "recover",        "needs work",
                           "register",        "build launch", "start /root/app"};
  // Takes the steps by value, so to_launch stays unchanged for the rows that use it as it is.
  auto plus = [](Steps steps, const std::string& more) {
    steps.push_back(more);
    return steps;
  };
  // The defaults describe an installer started in place without a URL, with nothing to do and an
  // application that starts; a row names only what differs. Designated initializers must follow
  // the order of declaration, so moving a field here means reordering the rows that set it.
  struct Case {
    const char* name;
    std::vector<std::string> arguments = {kInPlace};
    std::optional<std::string> executable = kInPlace;
    bool app_running = false;
    bool url_refused = false;
    bool another_installer = false;
    bool work = false;
    Launch launch = Launch::Running;
    // Must equal the recorded step exactly, including the URL in "hand off " + kUrl; a misspelt
    // name would simply make nothing fail.
    std::string failing = "";
    // Expected:
    Steps steps;
    std::optional<bool> not_in_place = false;           // none: the flag is never written
    std::string error = "";                             // ZeState::StartupError's message; empty: none
    bool session = true;                                // the resolved bootstrapper is the current one
    std::string_view last_log = Startup::ChecksEndLog;  // empty: nothing logged
  };
  // The expectations also fix an order inside the checks. With "resolve" failing, the in-place
  // flag is already written but no session is set; with "recover" failing, the session is already
  // there. Started from elsewhere, the steps end at "resolve", so the bootstrapper is not asked
  // for work even though the row has some.
  const Case cases[] = {
      {.name = "a URL while the application runs",
       .arguments = {kInPlace, kUrl},
       .app_running = true,
       .steps = {"hand off " + kUrl, "exit at once 0"},
       .not_in_place = std::nullopt,
       .session = false,
       .last_log = Startup::UrlHandedOffLog},
      {.name = "a refused URL while the application runs: never logged as handed over",
       .arguments = {kInPlace, kUrl},
       .app_running = true,
       .url_refused = true,
       .steps = {"hand off " + kUrl, "exit at once 0"},
       .not_in_place = std::nullopt,
       .session = false,
       .last_log = Startup::UrlNotHandedOffLog},
      {.name = "a URL while the application is not running",
       .arguments = {kInPlace, kUrl},
       .work = true,
       .steps = {"hand off " + kUrl, "single instance", "resolve", "recover", "needs work"}},
      {.name = "another installer holds the lock",
       .another_installer = true,
       .steps = {"single instance", "exit at once 0"},
       .not_in_place = std::nullopt,
       .session = false,
       .last_log = ""},
      {.name = "in place, nothing to do, the application runs",
       .steps = plus(to_launch, "exit"),
       .last_log = Quarn::AppLaunchedLog},
      {.name = "in place, nothing to do, no process started",
       .launch = Launch::NoProcess,
       .steps = to_launch,
       .error = std::string(Startup::LaunchFailedMessage)},
      {.name = "in place, nothing to do, the process has already ended",
       .launch = Launch::Exited,
       .steps = to_launch,
       .error = std::string(Startup::LaunchFailedMessage)},
      {.name = "started from elsewhere",
       .arguments = {"/tmp/Downloads/quarn-installer"},
       .executable = "/tmp/Downloads/quarn-installer",
       .work = true,
       .steps = {"single instance", "resolve"},
       .not_in_place = true},
      {.name = "neither an executable path nor arguments",
       .arguments = {},
       .executable = std::nullopt,
       .work = true,
       .steps = {"single instance", "resolve"},
       .not_in_place = true},
      {.name = "no executable path: the program argument counts",
       .executable = std::nullopt,
       .work = true,
       .steps = {"single instance", "resolve", "recover", "needs work"}},
      {.name = "the install location in other letter case is another folder",
       .executable = "/HOME/U/.LOCAL/share/quarn/quarn-installer",
       .work = true,
       .steps = {"single instance", "resolve"},
       .not_in_place = true},
      {.name = "a sibling folder whose name begins with the root's name",
       .executable = kProbe + "2/quarn-installer",
       .work = true,
       .steps = {"single instance", "resolve"},
       .not_in_place = true},
      {.name = "work to do", .work = true, .steps = {"single instance", "resolve", "recover", "needs work"}},
      {.name = "no network",
       .failing = "resolve",
       .steps = {"single instance", "resolve"},
       .error = "Content not found: 'config.json'",
       .session = false},
      {.name = "an interrupted update cannot be recovered: nothing is launched",
       .failing = "recover",
       .steps = {"single instance", "resolve", "recover"},
       .error = "recover failed"},
      {.name = "the registration fails",
       .failing = "register",
       .steps = {"single instance", "resolve", "recover", "needs work", "register"},
       .error = "register failed"},
      {.name = "the launch description fails",
       .failing = "build launch",
       .steps = {"single instance", "resolve", "recover", "needs work", "register", "build launch"},
       .error = "build launch failed"},
      {.name = "the application cannot be started",
       .failing = "start /root/app",
       .steps = to_launch,
       .error = "start /root/app failed"},
      {.name = "the URL hand-off cannot make the control folder",
       .arguments = {kInPlace, kUrl},
       .failing = "hand off " + kUrl,
       .steps = {"hand off " + kUrl},
       .not_in_place = std::nullopt,
       .error = "hand off " + kUrl + " failed",
       .session = false,
       .last_log = Startup::ChecksFailedLog},
      {.name = "the single-instance lock cannot be made",
       .failing = "single instance",
       .steps = {"single instance"},
       .not_in_place = std::nullopt,
       .error = "single instance failed",
       .session = false,
       .last_log = Startup::ChecksFailedLog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from clean globals, an empty step list and a new logger, so no row depends
    // on the one before it.
    Reset();
    steps_.clear();
    failing_ = c.failing;
    log_ = std::make_shared<CapturingLogger>();
    // Receives steps_ and the failing name, so its own steps fall between those of the services
    // and it raises at the step the row names.
    bootstrapper_ = std::make_shared<FakeBootstrapper>(
        steps_, TolvarExpress::Engine::BootstrapOutcome::UpToDate, c.failing);
    bootstrapper_->Work = c.work;
    // The opposite of the expected value, so a missing write shows.
    ZeState::IsNotLaunchedFromRootFolder = c.not_in_place ? !*c.not_in_place : false;

    Startup::ValidateVersion(c.arguments, Fakes(c.app_running, c.another_installer, c.executable, c.launch, c.url_refused));

    EXPECT_EQ(steps_, c.steps);
    // Rows with no expected value start from false, so here only a write of true would show.
    EXPECT_EQ(ZeState::IsNotLaunchedFromRootFolder, c.not_in_place.value_or(false));
    // Rows without an error rely on DescribeError giving an empty text for a null pointer.
    EXPECT_EQ(DescribeError(ZeState::StartupError), c.error);
    EXPECT_EQ(TolvarSession::Current(), c.session ? bootstrapper_ : nullptr);
    const auto entries = log_->Entries();
    if (c.last_log.empty()) {
      EXPECT_TRUE(entries.empty());
    } else {
      // Asserted, not expected, because back() on an empty list is undefined. A failure here
      // leaves the whole test, so the rows after it do not run.
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().Template, c.last_log);
    }
  }
}

// A caught failure is logged with the error itself, and the error is kept as
// raised, so the error page can tell what the engine reported.
TEST_F(StartupChecks, ANetworkFailureIsKeptAsTheEngineRaisedIt) {
  // bootstrapper_ stays null in this test: Step raises inside Resolve before it would be returned.
  failing_ = "resolve";
  log_ = std::make_shared<CapturingLogger>();
  Startup::ValidateVersion({kInPlace}, Fakes(false, false, kInPlace, Launch::Running));

  // Must hold before the rethrow, since rethrowing a null exception pointer is undefined.
  ASSERT_TRUE(ZeState::StartupError);
  try {
    std::rethrow_exception(ZeState::StartupError);
  } catch (const TolvarExpress::Abstractions::ContentNotFoundException& e) {
    EXPECT_EQ(e.Key(), "config.json");
    EXPECT_EQ(DescribeError(e.InnerException()), "Connection refused");
  } catch (...) {
    // Catches an error of another type, so the test reports what was kept instead of ending on an
    // escaped exception.
    ADD_FAILURE() << "not the engine's error: " << DescribeError(ZeState::StartupError);
  }
  const auto entries = log_->Entries();
  // Searched by template because the failure is not the last entry: the checks still log their end
  // after it, as the "no network" row shows.
  auto failed = std::find_if(entries.begin(), entries.end(),
                             [](const auto& e) { return e.Template == Startup::ChecksFailedLog; });
  ASSERT_NE(failed, entries.end());
  EXPECT_EQ(failed->Level, TolvarExpress::Core::LogLevel::Error);
  // Equal exception pointers refer to the same exception object, so a copy or a wrapped error
  // would not pass.
  EXPECT_EQ(failed->Error, ZeState::StartupError);
}

// The hand-off logs the URL before the process ends, so it is on disk even
// though the log is never closed.
TEST_F(StartupChecks, TheHandedOffUrlIsLoggedBeforeTheExit) {
  log_ = std::make_shared<CapturingLogger>();
  auto checks = Fakes(true, false, kInPlace, Launch::Running);
  // Looks at the log at the moment of the exit. A look after ValidateVersion returned could not
  // tell whether the entry came before the exit or after it.
  checks.ExitAtOnce = [this](int code) {
    EXPECT_TRUE(log_->Contains(Startup::UrlHandedOffLog));
    steps_.push_back("exit at once " + std::to_string(code));
  };
  Startup::ValidateVersion({kInPlace, kUrl}, checks);
  // Also proves that the replaced exit ran; without that, the expectation inside it would never
  // have been checked.
  ASSERT_EQ(steps_, (Steps{"hand off " + kUrl, "exit at once 0"}));
  // Without its query, which may carry a token.
  EXPECT_NE(log_->Entries().front().Rendered.find("quarn://open/doc?..."), std::string::npos);
  EXPECT_EQ(log_->Entries().front().Rendered.find("id=1"), std::string::npos);
}

}  // namespace
