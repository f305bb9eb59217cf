/*
 * Checks navigation through a complete shell on an offscreen application, with animation time
 * moved by hand. The fixture registers two global routes and two shell contents and shows the
 * first content, so each test begins on the page named "splash". Pages are told apart by object
 * name, and the recording kind also keeps what it had been given at the moment it appeared. The
 * last test builds pages from files without a shell.
 */
#include "Quarn.Installer/frame/navigator.hpp"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>

#include "Quarn.Installer/frame/animation_clock.hpp"
#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "engine/core/exceptions.hpp"
#include "test-support/screenshot_harness.hpp"
#include "test-support/temp_dir.hpp"

namespace Quarn {
namespace {

using TolvarExpress::Core::ArgumentException;
using TolvarExpress::Core::InvalidOperationException;

// A page that records what it had been given when it appeared.
constexpr const char* RecordingPageQml = R"(
import QtQuick
Item {
  property string errorMessage: "none"
  property string errorDetails: "none"
  property string messageAtAppearing: ""
  property int appearances: 0
  signal appearing()
  onAppearing: { messageAtAppearing = errorMessage; appearances += 1 }
}
)";

// These pages have no appearing signal and no error properties, so they also take the navigator
// through the paths where it finds neither. The name is captured as a pointer and must outlive the
// factory, as a literal does.
PageFactory Named(const char* name) {
  return [name](QQmlEngine&) -> QQuickItem* {
    auto* page = new QQuickItem();
    page->setObjectName(name);
    return page;
  };
}

PageFactory Recording(const char* name) {
  return [name](QQmlEngine& engine) -> QQuickItem* {
    QQmlComponent component(&engine);
    component.setData(RecordingPageQml, QUrl());
    auto* page = qobject_cast<QQuickItem*>(component.create());
    // create returns null when the QML text does not compile, and the component then holds the
    // reason.
    if (!page) throw InvalidOperationException(component.errorString().toStdString());
    page->setObjectName(name);
    return page;
  };
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TolvarTest::OffscreenApplication();
    // Made before the shell, so that every fade of the test runs on stepped time.
    clock_ = std::make_unique<SteppedAnimationClock>();
    engine_ = std::make_unique<QQmlEngine>();
    routing_.RegisterRoute(GlobalRoute1, Named("installation"));
    routing_.RegisterRoute(GlobalRoute2, Recording("error"));
    shell_ = std::make_unique<AppShell>(*engine_, routing_, Named("splash"), Recording("setup"));
    // Shows the first content without a fade, so no transition is running when a test begins.
    shell_->Navigation()->ShowFirst();
  }
  void TearDown() override {
    // The shell goes first: its pages were created by the engine, and a fade still running at this
    // point has to end while the clock exists.
    shell_.reset();
    engine_.reset();
    clock_.reset();
  }
  QQuickItem* Current() { return shell_->Navigation()->CurrentPage(); }
  QVariantMap ErrorParameters(const QString& message, const QString& details) {
    return {{QString::fromUtf8(ErrorMessageParameter.data()), message},
            {QString::fromUtf8(ErrorDetailsParameter.data()), details}};
  }

  std::unique_ptr<SteppedAnimationClock> clock_;
  std::unique_ptr<QQmlEngine> engine_;
  // Declared before shell_ and so destroyed after it; Navigator keeps only a reference to the
  // routes.
  Routing routing_;
  std::unique_ptr<AppShell> shell_;
};

TEST_F(ShellTest, TheFirstContentIsShownFirstAndEveryNavigationStringReachesItsPage) {
  EXPECT_EQ(Current()->objectName(), "splash");
  EXPECT_EQ(AppShell::Current(), shell_.get());
  const struct {
    std::string_view location;
    const char* page;
  } cases[] = {{SetupRoute, "setup"}, {InstallRoute, "installation"}, {ErrorRoute, "error"}};
  // Each step starts from the page the one before it left, so the three locations are reached in
  // one session and not from a fresh shell each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.location));
    shell_->GoTo(c.location, {}, false);
    EXPECT_EQ(Current()->objectName(), c.page);
    EXPECT_TRUE(Current()->isVisible());
    // No page sets a size of its own, so this one can only come from being attached to the host.
    EXPECT_EQ(Current()->size(), QSizeF(WindowWidth, WindowHeight));
  }
}

TEST_F(ShellTest, ALocationThatNamesNoRouteChangesNothing) {
  // One for each way to fail: a well-formed location with an unknown name, a registered name
  // without the slashes in front, a single slash, and nothing at all.
  for (std::string_view bad : {std::string_view("//nowhere"), GlobalRoute2, std::string_view("/failure"),
                               std::string_view("")}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_THROW(shell_->GoTo(bad, {}, false), ArgumentException);
    EXPECT_EQ(Current()->objectName(), "splash");
  }
}

TEST_F(ShellTest, ParametersReachThePageIntactBeforeItAppears) {
  // Accents, quotation marks and line breaks show that the text passes through unchanged.
  const QString message = QStringLiteral("Téléchargement échoué: 404");
  const QString details = QStringLiteral("IOException: outer\n ---> Inner: «détail»\n   at frame");
  shell_->GoTo(ErrorRoute, ErrorParameters(message, details), false);
  QQuickItem* page = Current();
  EXPECT_EQ(page->property("errorMessage").toString(), message);
  EXPECT_EQ(page->property("errorDetails").toString(), details);
  // The page copies errorMessage in its appearing handler. Had the signal come before the
  // parameters, this would still read "none".
  EXPECT_EQ(page->property("messageAtAppearing").toString(), message);
  EXPECT_EQ(page->property("appearances").toInt(), 1);
}

TEST_F(ShellTest, LeftPagesStayHiddenAndDisabledWithNoWayBack) {
  // Guarded pointers turn null if a page is deleted, which lets the check below tell a hidden page
  // from a destroyed one.
  QPointer<QQuickItem> splash = Current();
  shell_->GoTo(SetupRoute, {}, false);
  QPointer<QQuickItem> setup = Current();
  shell_->GoTo(ErrorRoute, ErrorParameters("first", "a"), false);
  QPointer<QQuickItem> first_error = Current();
  shell_->GoTo(ErrorRoute, ErrorParameters("second", "b"), false);
  // A global route makes a new page each time; left pages are kept, hidden.
  ASSERT_NE(Current(), first_error.data());
  for (QQuickItem* left : {splash.data(), setup.data(), first_error.data()}) {
    ASSERT_NE(left, nullptr);
    EXPECT_FALSE(left->isVisible()) << left->objectName().toStdString();
    EXPECT_FALSE(left->isEnabled()) << left->objectName().toStdString();
  }
  // A shell content is made once and shown again, with the new parameters.
  shell_->GoTo(SetupRoute, ErrorParameters("again", "c"), false);
  EXPECT_EQ(Current(), setup.data());
  // Two appearances counted on one object: the page was not rebuilt, yet it was told again that it
  // appears.
  EXPECT_EQ(setup->property("appearances").toInt(), 2);
  EXPECT_EQ(setup->property("errorMessage").toString(), "again");
}

TEST_F(ShellTest, AnAnimatedNavigationFadesTheNewPageInAndCompletesAfterTheTransition) {
  QPointer<QQuickItem> splash = Current();
  auto done = shell_->GoTo(SetupRoute, {}, true);
  QQuickItem* setup = Current();
  EXPECT_EQ(setup->objectName(), "setup");
  EXPECT_DOUBLE_EQ(setup->opacity(), 0.0);
  // Half of 180 ms, so the fade is 90 ms in and the opacity lies strictly between its ends; the
  // exact value depends on the easing.
  clock_->Advance(Navigator::TransitionMs / 2);
  EXPECT_GT(setup->opacity(), 0.0);
  EXPECT_LT(setup->opacity(), 1.0);
  EXPECT_TRUE(splash->isVisible());  // still underneath during the fade
  EXPECT_FALSE(done.isFinished());
  // The other 90 ms and one step more, so that a step falls past the end of the fade.
  clock_->Advance(Navigator::TransitionMs / 2 + SteppedAnimationClock::StepMs);
  EXPECT_TRUE(done.isFinished());
  EXPECT_DOUBLE_EQ(setup->opacity(), 1.0);
  EXPECT_FALSE(splash->isVisible());
}

TEST_F(ShellTest, ANavigationDuringATransitionEndsTheOlderOne) {
  auto first = shell_->GoTo(SetupRoute, {}, true);
  clock_->Advance(32);
  auto second = shell_->GoTo(InstallRoute, {}, true);
  // No time passes here. Only 32 of the first fade's 180 ms have gone by, so it can have finished
  // only because the second navigation ended it.
  clock_->Advance(0);
  EXPECT_TRUE(first.isFinished());
  clock_->Advance(Navigator::TransitionMs + SteppedAnimationClock::StepMs);
  EXPECT_TRUE(second.isFinished());
  EXPECT_EQ(Current()->objectName(), "installation");
  int visible = 0;
  for (QQuickItem* child : shell_->childItems()) visible += child->isVisible() ? 1 : 0;
  // The first transition hid the splash page and the second hid the setup page. A skipped
  // completion would leave one of them visible under the new page.
  EXPECT_EQ(visible, 1);
}

// The shell ends (the window closes) during a transition: the navigation's
// operation still completes, and nothing runs on the gone navigator.
TEST_F(ShellTest, AShellThatEndsDuringATransitionCompletesTheNavigation) {
  auto done = shell_->GoTo(SetupRoute, {}, true);
  clock_->Advance(32);
  ASSERT_FALSE(done.isFinished());
  // The page and the navigator go with the shell, yet the fade's continuation still finishes the
  // promise, since it owns that promise and reaches the pages through guarded pointers.
  shell_.reset();
  EXPECT_TRUE(done.isFinished());
}

TEST(QmlPageTest, BuildsAPageFromAFileAndReportsAFileThatIsNotOne) {
  TolvarTest::OffscreenApplication();
  TolvarTest::TempDir dir;
  TolvarTest::WriteFileText(dir / "Good.qml", "import QtQuick\nItem { objectName: \"good\" }\n");
  // A binding without a value is a syntax error, so no object is created and the factory throws.
  TolvarTest::WriteFileText(dir / "Bad.qml", "import QtQuick\nItem { nonsense: }\n");
  QQmlEngine engine;
  // The page has no parent yet and is not the engine's to delete, so the test owns it. Declared
  // after the engine, it is destroyed before it.
  std::unique_ptr<QQuickItem> page(QmlPage(QUrl::fromLocalFile(QString::fromStdString((dir / "Good.qml").string())))(engine));
  EXPECT_EQ(page->objectName(), "good");
  EXPECT_THROW(QmlPage(QUrl::fromLocalFile(QString::fromStdString((dir / "Bad.qml").string())))(engine),
               InvalidOperationException);
}

}  // namespace
}  // namespace Quarn
