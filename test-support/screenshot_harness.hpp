#pragma once
// Renders installer pages headless: Qt's offscreen platform, the installer's
// own window (fixed size, translucent backdrop, shell) holding the page under
// test, and a stepped animation clock, so a test shows a page, moves time to
// a chosen moment and writes a PNG a person can look at. Two offscreen screens
// give scale 1 (600 × 300 pixels) and scale 2 (1200 × 600) in one process.

#include <QImage>
#include <QVariantMap>
#include <filesystem>
#include <memory>
#include <string_view>

#include "Quarn.Installer/frame/navigator.hpp"

class QGuiApplication;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace Quarn {
class AppShell;
class SteppedAnimationClock;
}  // namespace Quarn

namespace TolvarTest {

// The process's GUI application on the offscreen platform (made on first
// call; set up before any other Qt GUI object exists).
QGuiApplication& OffscreenApplication();

class ScreenshotHarness {
 public:
  // `scale` is 1 or 2.
  explicit ScreenshotHarness(int scale = 1);
  ~ScreenshotHarness();
  ScreenshotHarness(const ScreenshotHarness&) = delete;
  ScreenshotHarness& operator=(const ScreenshotHarness&) = delete;

  QQmlEngine& Engine();
  Quarn::SteppedAnimationClock& Clock();
  QQuickWindow& Window();
  Quarn::AppShell& Shell();

  // Shows the page in the window, as a navigation to it without transition
  // would (parameters applied, then `appearing()` emitted), and marks the
  // moment the page was shown. Returns the page.
  QQuickItem* Show(Quarn::PageFactory page, const QVariantMap& parameters = {});
  // A global route of the window's shell, for pages that navigate on.
  void AddRoute(std::string_view route, Quarn::PageFactory page);
  // Renders the window as it is now.
  QImage Grab();
  // Steps the clock to `at_ms` after Show (never backwards) and writes the
  // rendering to OutputFolder()/<name>.png (<name>@2x.png at scale 2).
  std::filesystem::path CaptureAt(long long at_ms, std::string_view name);

  // <build folder>/screenshots.
  static std::filesystem::path OutputFolder();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace TolvarTest
