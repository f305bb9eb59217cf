/*
 * Checks the error texts on hand-built chains, then the whole path from ErrorThrow::Throw to the
 * page on show. The text tests pass a fixed stack, so whole strings can be compared. The hand-off
 * tests run a real AppShell on the offscreen platform with a stepped clock: Throw only queues the
 * navigation, and Settle must run before the result can be seen.
 */
#include "Quarn.Installer/frame/error_throw.hpp"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <stdexcept>
#include <thread>

#include "Quarn.Installer/frame/animation_clock.hpp"
#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "Quarn.Installer/services/crash_report_client.hpp"
#include "engine/core/exceptions.hpp"
#include "test-support/screenshot_harness.hpp"

namespace Quarn {
namespace {

using namespace TolvarExpress::Core;

// The returned pointer keeps the error alive after the handler ends. It is null if f does not
// throw.
std::exception_ptr Catch(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// IOException("download failed") ← TimeoutException("no answer") ← runtime_error("socket closed").
std::exception_ptr ThreeDeep() {
  // Built from the inside out, since each error takes its finished inner error as an argument.
  auto cause = std::make_exception_ptr(std::runtime_error("socket closed"));
  return std::make_exception_ptr(IOException("download failed", std::make_exception_ptr(TimeoutException("no answer", cause))));
}

// The standard library's own nesting.
std::exception_ptr StdNested() {
  return Catch([] {
    try {
      throw std::logic_error("bad state");
    } catch (...) {
      // throw_with_nested picks up the error being handled, so it has to be called inside the
      // catch block; elsewhere there would be nothing to nest.
      std::throw_with_nested(std::runtime_error("step failed"));
    }
  });
}

TEST(ErrorTextTest, FullTextHoldsTypesMessagesInnerErrorsAndTheStack) {
  const std::vector<std::string> stack = {"first frame", "second frame"};
  // The cases also pin the edges of the format: an empty message still leaves the colon and space
  // after the type, the end line appears only with inner errors, and the library's nesting wrapper
  // does not show in the type name.
  const struct {
    const char* name;
    std::exception_ptr error;
    std::string message;
    std::string full;
  } cases[] = {
      {"three deep: the innermost transport failure on a second line", ThreeDeep(), "download failed\nno answer",
       "TolvarExpress::Core::IOException: download failed\n"
       " ---> TolvarExpress::Core::TimeoutException: no answer\n"
       " ---> std::runtime_error: socket closed\n"
       "   --- End of inner error ---\n"
       "   at first frame\n   at second frame"},
      {"standard nesting", StdNested(), "step failed",
       "std::runtime_error: step failed\n ---> std::logic_error: bad state\n   --- End of inner error ---\n"
       "   at first frame\n   at second frame"},
      {"empty message", std::make_exception_ptr(InvalidOperationException("")), "",
       "TolvarExpress::Core::InvalidOperationException: \n   at first frame\n   at second frame"},
      {"not a std::exception", std::make_exception_ptr(42), "", "int: \n   at first frame\n   at second frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorThrow::Message(c.error), c.message);
    EXPECT_EQ(ErrorThrow::FullText(c.error, stack), c.full);
  }
}

// The page's message names what hid behind a content failure: the innermost
// transport failure among the inner errors, unless the message already says it.
TEST(ErrorTextTest, MessageAddsAHiddenTransportCauseOnASecondLine) {
  const std::string refused = "Couldn't connect to server (http://127.0.0.1:22227/config.json)";
  // The outer error is an IOException and so a transport failure itself, but at depth 0 it does
  // not count as a hidden cause.
  auto wrap = [](std::string message, std::exception_ptr inner) {
    return std::make_exception_ptr(IOException(std::move(message), std::move(inner)));
  };
  // In the first case both HttpRequestException and the IOException below it qualify, and the
  // deeper "inner reset" replaces the refusal. In the last case the only transport failure is the
  // caught error, so no second line is added.
  const struct {
    const char* name;
    std::exception_ptr error;
    std::string message;
  } cases[] = {
      {"refused connection under a content failure",
       std::make_exception_ptr(InvalidDataException(
           "Content not found: 'config.json'",
           std::make_exception_ptr(HttpRequestException(refused, 0,
                                                        std::make_exception_ptr(IOException("inner reset")))))),
       "Content not found: 'config.json'\ninner reset"},
      {"a status error", std::make_exception_ptr(InvalidDataException(
                             "Content not found: 'config.json'",
                             std::make_exception_ptr(HttpRequestException("The content host answered 503", 503)))),
       "Content not found: 'config.json'\nThe content host answered 503"},
      {"the message already says it", wrap("download failed: no answer", std::make_exception_ptr(TimeoutException("no answer"))),
       "download failed: no answer"},
      {"an inner error that is no transport failure",
       std::make_exception_ptr(InvalidOperationException("bad key", std::make_exception_ptr(FormatException("not Base64")))),
       "bad key"},
      {"a transport failure without inner errors", std::make_exception_ptr(HttpRequestException(refused, 0)), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorThrow::Message(c.error), c.message);
  }
}

TEST(ErrorTextTest, StackIsTheCallersOwn) {
  const auto stack = ErrorThrow::CaptureStack();
  // An assertion that stops the test, because stack.front() below needs at least one frame.
  ASSERT_GE(stack.size(), 2u);
  bool names_gtest = false;
  // A mangled name holds no "::", so a match shows that frames were demangled as well as captured.
  // backtrace_symbols reads the dynamic symbol table, so gtest's symbols must be visible there for
  // this to pass.
  for (const auto& frame : stack) names_gtest |= frame.find("testing::") != std::string::npos;
  EXPECT_TRUE(names_gtest) << stack.front();
}

// The tests read these two properties back. An undeclared one would give an invalid variant, which
// reads as an empty string.
constexpr const char* ErrorPageQml = R"(
import QtQuick
Item { property string errorMessage; property string errorDetails }
)";

// Starts each test with a shell showing "splash" and no error page; tests that need the page call
// RegisterErrorPage first. The shell is declared last, so it is destroyed before the engine and
// routing it was built with.
class ErrorHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto named = [](const char* name) {
      return [name](QQmlEngine&) -> QQuickItem* {
        auto* page = new QQuickItem();
        page->setObjectName(name);
        return page;
      };
    };
    routing_.RegisterRoute(GlobalRoute1, named("installation"));
    shell_ = std::make_unique<AppShell>(engine_, routing_, named("splash"), named("setup"));
    shell_->Navigation()->ShowFirst();
  }
  void RegisterErrorPage() {
    routing_.RegisterRoute(GlobalRoute2, [](QQmlEngine& engine) -> QQuickItem* {
      QQmlComponent component(&engine);
      component.setData(ErrorPageQml, QUrl());
      return qobject_cast<QQuickItem*>(component.create());
    });
  }
  // Advances past one full transition with two clock steps to spare, so a queued navigation has
  // run and its page has finished appearing.
  void Settle() { clock_.Advance(Navigator::TransitionMs + 2 * SteppedAnimationClock::StepMs); }

  QGuiApplication& application_ = TolvarTest::OffscreenApplication();
  SteppedAnimationClock clock_;
  QQmlEngine engine_;
  Routing routing_;
  std::unique_ptr<AppShell> shell_;
};

TEST_F(ErrorHandOffTest, AFailureOnAWorkerThreadIsReportedThereAndLandsOnTheErrorPageWithItsFullText) {
  RegisterErrorPage();
  // A client whose filter records and drops every event, so nothing is sent.
  std::vector<std::string> reported;
  // A default id matches no running thread, so the comparison below fails if the filter was never
  // called.
  std::thread::id reported_on;
  CrashReportingOptions options;
  options.Endpoint = "http://public@127.0.0.1:9/1";
  options.EventFilter = [&](CrashEvent event, const CrashHint&) -> std::optional<CrashEvent> {
    reported_on = std::this_thread::get_id();
    for (const auto& e : event.Exceptions) reported.push_back(e.Value);
    return std::nullopt;
  };
  CrashReporting::Init(std::move(options));
  std::thread::id worker_id;
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    ErrorThrow::Throw(ThreeDeep());
  });
  // Joining first makes the worker's writes to worker_id, reported and reported_on visible here
  // without a lock.
  worker.join();
  // The filter refers to locals of this test, so its options are replaced before those go out of
  // scope.
  CrashReporting::Init({});
  EXPECT_EQ(reported_on, worker_id);
  // Reported innermost first, the reverse of the order in the full text.
  EXPECT_EQ(reported, (std::vector<std::string>{"socket closed", "no answer", "download failed"}));
  EXPECT_EQ(shell_->Navigation()->CurrentPage()->objectName(), "splash");  // only on the UI thread
  Settle();
  EXPECT_EQ(shell_->Navigation()->CurrentRoute().toStdString(), GlobalRoute2);
  QQuickItem* page = shell_->Navigation()->CurrentPage();
  // Full opacity shows that the transition has ended, not merely begun.
  EXPECT_EQ(page->opacity(), 1.0);
  EXPECT_EQ(page->property("errorMessage").toString(), "download failed\nno answer");
  const std::string details = page->property("errorDetails").toString().toStdString();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(details.rfind("TolvarExpress::Core::IOException: download failed\n", 0), 0u) << details;
  EXPECT_NE(details.find(" ---> TolvarExpress::Core::TimeoutException: no answer\n"), std::string::npos) << details;
  EXPECT_NE(details.find(" ---> std::runtime_error: socket closed"), std::string::npos) << details;
  // The real stack differs between builds, so only the presence of a frame line is checked.
  EXPECT_NE(details.find("\n   at "), std::string::npos) << details;
}

TEST_F(ErrorHandOffTest, EachFailureShowsAFreshErrorPage) {
  RegisterErrorPage();
  ErrorThrow::Throw(std::make_exception_ptr(IOException("first")));
  Settle();
  QQuickItem* first = shell_->Navigation()->CurrentPage();
  // The error route is already on show here, and the second failure must still get a page of its
  // own with its own message.
  ErrorThrow::Throw(std::make_exception_ptr(IOException("second")));
  Settle();
  EXPECT_NE(shell_->Navigation()->CurrentPage(), first);
  EXPECT_EQ(shell_->Navigation()->CurrentPage()->property("errorMessage").toString(), "second");
}

TEST_F(ErrorHandOffTest, ANavigationThatFailsLeavesTheProcessRunningOnItsPage) {
  // With no route registered the navigation cannot succeed, and the failure has to stay inside the
  // queued call while "splash" remains.
  ErrorThrow::Throw(std::make_exception_ptr(IOException("nowhere to show it")));  // no error route
  Settle();
  EXPECT_EQ(shell_->Navigation()->CurrentPage()->objectName(), "splash");
  shell_.reset();
  // Nothing is left to inspect without a shell; the test passes if the queued call returns and the
  // process survives.
  ErrorThrow::Throw(std::make_exception_ptr(IOException("no shell at all")));
  Settle();
}

}  // namespace
}  // namespace Quarn
