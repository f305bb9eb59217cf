/*
 * Puts a shell with empty pages into a real window on the offscreen platform, then tries to change
 * its size and state and checks what remains once events have run. The window undoes such changes
 * through queued calls, so a test calls Settle between an attempt and its checks. The remaining
 * tests cover the translucent backdrop, first as an object with its own window lookup and then
 * through the process-wide hook.
 */
#include "Quarn.Installer/frame/app_window.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>

#include "Quarn.Installer/frame/animation_clock.hpp"
#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/mac_vibrancy.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "Quarn.Installer/frame/shadow_box.hpp"
#include "test-support/fresh_process.hpp"
#include "test-support/screenshot_harness.hpp"

namespace Quarn {
namespace {

const QSize Fixed(WindowWidth, WindowHeight);

class WindowTest : public ::testing::Test {
 protected:
  // MakeAppWindow hands the shell to the window, so shell_ is only a borrowed pointer. window_ is
  // the last member and is destroyed first, taking the shell with it while the engine and routing
  // still exist.
  void SetUp() override {
    auto empty = [](QQmlEngine&) -> QQuickItem* { return new QQuickItem(); };
    shell_ = new AppShell(engine_, routing_, empty, empty);
    window_ = MakeAppWindow(shell_);
  }
  // One pass may not be enough: handling a queued correction resizes the window, which can queue
  // further events.
  void Settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  // First member: the application exists before any other Qt object.
  QGuiApplication& application_ = TolvarTest::OffscreenApplication();
  SteppedAnimationClock clock_;
  QQmlEngine engine_;
  Routing routing_;
  AppShell* shell_ = nullptr;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(WindowTest, OpensAtTheFixedSizeWithoutMinimiseOrMaximise) {
  window_->show();
  Settle();
  EXPECT_EQ(window_->size(), Fixed);
  EXPECT_EQ(window_->minimumSize(), Fixed);
  EXPECT_EQ(window_->maximumSize(), Fixed);
  EXPECT_EQ(shell_->size(), QSizeF(Fixed));
  EXPECT_EQ(window_->title(), shell_->Title());
  const Qt::WindowFlags flags = window_->flags();
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowFullscreenButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  // Looks at the format asked for, since the alpha channel actually granted depends on the
  // platform.
  EXPECT_TRUE(window_->requestedFormat().alphaBufferSize() > 0);
}

// Tries one size above the fixed one and one below it, then the three window states. Each attempt
// must end at the fixed size with no state left, and the shell, which follows the window
// meanwhile, must be back at that size too.
TEST_F(WindowTest, ResizeMaximiseAndMinimiseAttemptsKeepTheFixedSize) {
  window_->show();
  Settle();
  window_->resize(800, 500);
  Settle();
  EXPECT_EQ(window_->size(), Fixed);
  window_->setGeometry(QRect(window_->position(), QSize(320, 200)));
  Settle();
  EXPECT_EQ(window_->size(), Fixed);
  for (auto show : {&QWindow::showMaximized, &QWindow::showMinimized, &QWindow::showFullScreen}) {
    (window_.get()->*show)();
    Settle();
    EXPECT_EQ(window_->windowStates(), Qt::WindowNoState);
    EXPECT_EQ(window_->size(), Fixed);
  }
  EXPECT_EQ(shell_->size(), QSizeF(Fixed));
}

TEST_F(WindowTest, BackdropInstallsOnceAndRetriesWhileThereIsNoWindow) {
  QQuickWindow* target = nullptr;
  int looked = 0;
  // Captures by reference, so assigning `target` later changes what the lookup finds, and `looked`
  // counts the lookups.
  TranslucentBackdrop backdrop([&] {
    ++looked;
    return target;
  });
  backdrop.Install();  // an activation before the window exists
  EXPECT_FALSE(backdrop.Installed());
  EXPECT_EQ(looked, 1);

  // The failed attempt must not have marked the backdrop as installed. The next Install looks
  // again, making two lookups, and the one after it makes none.
  target = window_.get();
  window_->show();
  backdrop.Install();
  backdrop.Install();
  EXPECT_TRUE(backdrop.Installed());
  EXPECT_EQ(looked, 2);  // once installed, later calls return at once

  // Searching by type and name proves that the repeated Install did not add a second backdrop.
  const auto backdrops = window_->contentItem()->findChildren<ShadowBox*>(TranslucentBackdrop::BackdropName());
  ASSERT_EQ(backdrops.size(), 1);
  QQuickItem* item = backdrops.front();
  EXPECT_EQ(item->parentItem(), window_->contentItem());
  for (QQuickItem* sibling : window_->contentItem()->childItems()) {
    if (sibling != item) {
      EXPECT_LT(item->z(), sibling->z());  // below all content
    }
  }
  EXPECT_EQ(item->size(), QSizeF(Fixed));
  EXPECT_EQ(item->property("color").value<QColor>(), TranslucentBackdrop::BackdropColor());
  EXPECT_LT(TranslucentBackdrop::BackdropColor().alpha(), 255);
  // This is the format the window really got. The clear colour is checked only when there is
  // alpha, as transparency cannot show the desktop without it.
  if (window_->format().alphaBufferSize() > 0) {
    EXPECT_EQ(window_->color(), QColor(Qt::transparent));
  }
}

// The process's backdrop is installed once, on the first window shown:
// checked in a fresh process, where this window is the first.
TEST_F(WindowTest, TheProcessWideBackdropInstallsOnFirstShow) {
  TolvarTest::InFreshProcess([this] {
    // Hooked before show(), because the first showing is what triggers the installation.
    MacVibrancy::HookShow(*window_);
    window_->show();
    Settle();
    EXPECT_TRUE(MacVibrancy::Installed());
    EXPECT_EQ(window_->contentItem()->findChildren<ShadowBox*>(TranslucentBackdrop::BackdropName()).size(), 1);
  });
}

}  // namespace
}  // namespace Quarn
