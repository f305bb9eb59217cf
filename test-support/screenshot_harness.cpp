/*
 * Sets up a Qt application without a display, puts the installer's shell in a window on the screen
 * of the wanted scale, and saves what it renders as PNG files. Show navigates to a page and
 * records the clock's time; CaptureAt counts from that time, advances the clock and grabs the
 * window. The application is shared by the whole process, while the clock, engine, routing and
 * window belong to one harness.
 */
#include "test-support/screenshot_harness.hpp"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "Quarn.Installer/frame/animation_clock.hpp"
#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/app_window.hpp"
#include "Quarn.Installer/frame/element_transform.hpp"
#include "Quarn.Installer/frame/mac_vibrancy.hpp"

namespace TolvarTest {

namespace {

constexpr std::string_view PageRoute = "page-under-test";

// Two screens side by side: logical DPI 96 gives scale 1, 192 gives scale 2.
constexpr std::string_view ScreensConfig = R"({
  "synchronousWindowSystemEvents": true,
  "windowFrameMargins": false,
  "screens": [
    {"name": "scale-1", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96},
    {"name": "scale-2", "x": 1920, "y": 0, "width": 3840, "height": 2160, "logicalDpi": 192, "logicalBaseDpi": 96}
  ]
})";

std::filesystem::path WriteScreensConfig() {
  const auto folder = ScreenshotHarness::OutputFolder();
  std::filesystem::create_directories(folder);
  const auto path = folder / "offscreen-screens.json";
  // Written under a name of this process, then moved: test processes run in
  // parallel and must never read a half-written file.
  const auto temp = folder / ("offscreen-screens." + std::to_string(::getpid()) + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << ScreensConfig;
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  // The inner block has closed the stream, so its buffered text is written out before the move.
  // Both names are in one folder, which lets the rename replace the old file in a single step.
  std::filesystem::rename(temp, path);
  return path;
}

QScreen* ScreenFor(int scale) {
  const QString name = scale == 2 ? QStringLiteral("scale-2") : QStringLiteral("scale-1");
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->name() == name) return screen;
  }
  // Reached when no screen has the wanted name, as can happen when the application was created
  // elsewhere with other platform settings.
  return QGuiApplication::primaryScreen();
}

}  // namespace

QGuiApplication& OffscreenApplication() {
  if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return *existing;
  const std::string platform = "offscreen:configfile=" + WriteScreensConfig().string();
  // Qt reads the platform when the application is constructed, so both variables must be set
  // before that. An application that already exists is returned above unchanged.
  qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platform));
  qputenv("QT_QUICK_BACKEND", "software");
  // Lives until the process ends: Qt objects of every test hang off it.
  static int argc = 1;
  // Qt keeps references to argc and argv for as long as the application lives, so they are static,
  // not local.
  static char name[] = "tolvar-test";
  static char* argv[] = {name, nullptr};
  static auto* application = new QGuiApplication(argc, argv);
  return *application;
}

std::filesystem::path ScreenshotHarness::OutputFolder() { return TOLVAR_SCREENSHOT_DIR; }

// Members are destroyed in reverse order, so the window goes before the routing and the engine its
// content uses. The shell is a plain pointer that the harness never deletes.
struct ScreenshotHarness::State {
  int scale = 1;
  Quarn::SteppedAnimationClock clock;
  QQmlEngine engine;
  Quarn::Routing routing;
  std::unique_ptr<QQuickWindow> window;
  Quarn::AppShell* shell = nullptr;
  long long shown_at = 0;
};

ScreenshotHarness::ScreenshotHarness(int scale) {
  // The application must exist before State is made, since State holds a QML engine and later a
  // window.
  OffscreenApplication();
  Quarn::RegisterFrameTypes();
  state_ = std::make_unique<State>();
  state_->scale = scale;
  // Blank items stand in for the two pages the shell asks for, so nothing but the page under test
  // is drawn by them.
  auto empty = [](QQmlEngine&) -> QQuickItem* { return new QQuickItem(); };
  state_->shell = new Quarn::AppShell(state_->engine, state_->routing, empty, empty);
  state_->window = Quarn::MakeAppWindow(state_->shell);
  QScreen* screen = ScreenFor(scale);
  // Screen and position are set before show(), so the window first appears at the right scale. On
  // the scale-2 screen, which starts at x 1920, it is placed at 1960, 40.
  state_->window->setScreen(screen);
  state_->window->setPosition(screen->geometry().topLeft() + QPoint(40, 40));
  state_->shell->Navigation()->ShowFirst();
  state_->window->show();
  QQuickWindow* window = state_->window.get();
  Quarn::TranslucentBackdrop backdrop([window] { return window; });
  backdrop.Install();
  state_->clock.Advance(0);
}

ScreenshotHarness::~ScreenshotHarness() = default;

QQmlEngine& ScreenshotHarness::Engine() { return state_->engine; }
Quarn::SteppedAnimationClock& ScreenshotHarness::Clock() { return state_->clock; }
QQuickWindow& ScreenshotHarness::Window() { return *state_->window; }
Quarn::AppShell& ScreenshotHarness::Shell() { return *state_->shell; }

QQuickItem* ScreenshotHarness::Show(Quarn::PageFactory page, const QVariantMap& parameters) {
  state_->routing.RegisterRoute(PageRoute, std::move(page));
  state_->shell->GoTo(std::string("//").append(PageRoute), parameters, false);
  // Taken after the navigation, so each Show starts a new zero point for CaptureAt.
  state_->shown_at = state_->clock.Now();
  return state_->shell->Navigation()->CurrentPage();
}

void ScreenshotHarness::AddRoute(std::string_view route, Quarn::PageFactory page) {
  state_->routing.RegisterRoute(route, std::move(page));
}

QImage ScreenshotHarness::Grab() {
  // Lets events already queued take effect before the window is rendered.
  QCoreApplication::processEvents();
  return state_->window->grabWindow();
}

std::filesystem::path ScreenshotHarness::CaptureAt(long long at_ms, std::string_view name) {
  const long long target = state_->shown_at + at_ms;
  // With shown_at 500 and the clock at 600, a capture at 250 has target 750 and advances 150. A
  // following capture at 100 has target 600, so the clock stays and the image shows 750. Take
  // captures in rising order.
  if (target > state_->clock.Now()) state_->clock.Advance(target - state_->clock.Now());
  const QImage image = Grab();
  std::filesystem::create_directories(OutputFolder());
  std::string file(name);
  // The suffix keeps the images of both scales apart; capturing the same name again at the same
  // scale overwrites the file.
  if (state_->scale == 2) file += "@2x";
  const auto path = OutputFolder() / (file + ".png");
  if (!image.save(QString::fromStdString(path.string()), "PNG")) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return path;
}

}  // namespace TolvarTest
