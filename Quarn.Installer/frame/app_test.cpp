/*
 * Builds the real application around four stub pages that differ only in object name, then checks
 * its theme, resources and windows. A test learns which page is showing by comparing the current
 * page's name with the one given to its factory.
 */
#include "Quarn.Installer/frame/app.hpp"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>

#include "Quarn.Installer/frame/animation_clock.hpp"
#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "Quarn.Installer/resources/app_resources.hpp"
#include "test-support/screenshot_harness.hpp"

namespace Quarn {
namespace {

QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The lambda keeps the pointer, not a copy of the text, so the name must outlive the factory; the
// string literals used here do.
PageFactory Named(const char* name) {
  return [name](QQmlEngine&) -> QQuickItem* {
    auto* page = new QQuickItem();
    page->setObjectName(name);
    return page;
  };
}

// Members are built in declaration order: the Qt application before the clock and engine, and the
// engine before app_, which keeps a reference to it. Destruction runs the other way, so app_ goes
// first.
class AppTest : public ::testing::Test {
 protected:
  QGuiApplication& application_ = TolvarTest::OffscreenApplication();
  SteppedAnimationClock clock_;
  QQmlEngine engine_;
  App app_{engine_, {Named("splash"), Named("setup"), Named("installation"), Named("error")}};
};

TEST_F(AppTest, LooksDarkWhateverTheSystemsThemeWithItsResourcesInPlace) {
  for (auto system : {Ui::AppTheme::Light, Ui::AppTheme::Unspecified, Ui::AppTheme::Dark}) {
    // Stands in for the system reporting a theme; the user theme set in the constructor must win
    // over it.
    app_.SetPlatformAppTheme(system);
    EXPECT_EQ(app_.RequestedTheme(), Ui::AppTheme::Dark);
  }
  ASSERT_NE(app_.Resources(), nullptr);
  for (std::string_view key : AppKeys::All) EXPECT_NE(app_.Resources()->TryGetValue(key), nullptr) << key;
}

TEST_F(AppTest, EachWindowHoldsANewShellThatOpensOnTheSplashAndReachesEveryPage) {
  auto window = app_.CreateWindow();
  AppShell* shell = AppShell::Current();
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->window(), window.get());
  EXPECT_EQ(window->size(), QSize(WindowWidth, WindowHeight));
  EXPECT_EQ(shell->Navigation()->CurrentPage()->objectName(), "splash");
  const struct {
    std::string_view location;
    const char* page;
  } cases[] = {{SetupRoute, "setup"}, {InstallRoute, "installation"}, {ErrorRoute, "error"}};
  for (const auto& c : cases) {
    // Without animation the new page is current as soon as the call returns, so the clock is not
    // advanced.
    shell->GoTo(c.location, {}, false);
    EXPECT_EQ(shell->Navigation()->CurrentPage()->objectName(), c.page);
  }
  // Its two contents, in order, each with its route and title.
  const QVector<ShellContentInfo> contents{{Text(ShellContent1Route), Text(ShellContent1Title)},
                                           {Text(ShellContent2Route), Text(ShellContent2Title)}};
  EXPECT_EQ(shell->Navigation()->ShellContents(), contents);
  auto second = app_.CreateWindow();
  // The first window is still alive here, so this shows that Current prefers the newer shell and
  // does not merely return the last survivor.
  EXPECT_NE(AppShell::Current(), shell);
  EXPECT_EQ(AppShell::Current()->Navigation()->CurrentPage()->objectName(), "splash");
}

}  // namespace
}  // namespace Quarn
