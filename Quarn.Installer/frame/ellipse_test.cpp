// The ellipse drawn at the scales of the pages' pulse loops, read back from
// renderings: on the software renderer of the offscreen platform (scale 1 and
// 2) in this process, and on Mesa's OpenGL under Xvfb in a child process.

#include "Quarn.Installer/frame/ellipse.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Quarn.Installer/frame/element_transform.hpp"
#include "test-support/disc_match.hpp"
#include "test-support/program_run.hpp"
#include "test-support/screenshot_harness.hpp"

namespace Quarn {
namespace {

const QColor Fill(155, 140, 255);

struct Dot {
  double size;
  double scale;
  double opacity;
};

// The pages' dots (9 on the splash, 7 on the installation page, 5 for the
// bullets) over their loops' scales, 0.55 to 1, and lower.
std::vector<Dot> Dots() {
  std::vector<Dot> dots;
  for (double size : {9.0, 7.0}) {
    for (double scale : {1.0, 0.9, 0.8, 0.7, 0.66, 0.6, 0.55, 0.5, 0.4})
      dots.push_back({size, scale, scale < 0.7 ? 0.35 : 1.0});
  }
  dots.push_back({5, 1.0, 1.0});
  return dots;
}

// One row of dots 24 apart, each scaled around its centre through its
// element transform, as the loops scale them; the last one a plain square.
QString PageQml(const std::vector<Dot>& dots) {
  QString items;
  for (size_t i = 0; i < dots.size(); ++i) {
    items += QString(
                 "Ellipse { objectName: 'dot%1'; x: %2 + 0.3; y: 40.6; width: %3; height: %3; color: '%4';"
                 " opacity: %5; Element.scale: %6 }\n")
                 .arg(i)
                 .arg(12 + 24 * static_cast<int>(i))
                 .arg(dots[i].size)
                 .arg(Fill.name())
                 .arg(dots[i].opacity)
                 .arg(dots[i].scale);
  }
  items += "Rectangle { objectName: 'square'; x: 100; y: 120; width: 9; height: 9; color: '" + Fill.name() +
           "'; Element.scale: 0.66 }\n";
  return "import QtQuick\nimport Quarn.Frame\nItem {\n" + items + "}\n";
}

QQuickItem* Build(QQmlEngine& engine, const QString& qml) {
  QQmlComponent component(&engine);
  component.setData(qml.toUtf8(), QUrl());
  auto* item = qobject_cast<QQuickItem*>(component.create());
  if (!item) ADD_FAILURE() << component.errorString().toStdString();
  return item;
}

// Every ellipse of the page matches its disc in `image`; the square does not.
void ExpectRound(QQuickItem* page, const QImage& image, const std::vector<Dot>& dots, qreal ratio) {
  for (size_t i = 0; i < dots.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(dots[i].size) + " at scale " + std::to_string(dots[i].scale));
    auto* dot = page->findChild<QQuickItem*>(QString("dot%1").arg(i));
    ASSERT_NE(dot, nullptr);
    const QRectF scene = dot->mapRectToScene(QRectF(0, 0, dot->width(), dot->height()));
    const QRectF box(scene.topLeft() * ratio, scene.size() * ratio);
    const auto match = TolvarTest::MatchDisc(image, box, Fill, dots[i].opacity);
    EXPECT_TRUE(match.Round()) << match.Describe();
  }
  auto* square = page->findChild<QQuickItem*>("square");
  ASSERT_NE(square, nullptr);
  const QRectF scene = square->mapRectToScene(QRectF(0, 0, square->width(), square->height()));
  const auto match =
      TolvarTest::MatchDisc(image, QRectF(scene.topLeft() * ratio, scene.size() * ratio), Fill, 1);
  EXPECT_FALSE(match.Round()) << "a square is told from a disc: " << match.Describe();
}

TEST(Ellipse, StaysRoundAtEveryScaleOnTheSoftwareRenderer) {
  const auto dots = Dots();
  for (int scale : {1, 2}) {
    SCOPED_TRACE("screen scale " + std::to_string(scale));
    TolvarTest::ScreenshotHarness harness(scale);
    QQuickItem* page = harness.Show([&](QQmlEngine& engine) { return Build(engine, PageQml(dots)); });
    ASSERT_NE(page, nullptr);
    const auto file = harness.CaptureAt(0, "frame-ellipse-scales");
    const QImage image(QString::fromStdString(file.string()));
    ExpectRound(page, image, dots, scale);
  }
}

// A change of the element's scale draws the ellipse anew at its new size.
TEST(Ellipse, FollowsItsElementScale) {
  TolvarTest::ScreenshotHarness harness;
  const std::vector<Dot> dots{{9, 1.0, 1.0}};
  QQuickItem* page = harness.Show([&](QQmlEngine& engine) { return Build(engine, PageQml(dots)); });
  ASSERT_NE(page, nullptr);
  auto* dot = page->findChild<QQuickItem*>("dot0");
  ASSERT_NE(dot, nullptr);
  harness.Grab();
  for (double scale : {0.6, 0.55, 1.0, 0.4}) {
    SCOPED_TRACE(scale);
    ElementTransform::Of(dot)->SetScale(scale);
    const QImage image = harness.Grab();
    const QRectF box = dot->mapRectToScene(QRectF(0, 0, dot->width(), dot->height()));
    const auto match = TolvarTest::MatchDisc(image, box, Fill, 1);
    EXPECT_TRUE(match.Round()) << match.Describe();
  }
}

constexpr const char* GlChildVariable = "QUARN_ELLIPSE_GL_CHILD";

// Under Xvfb: Qt's xcb platform with Mesa's OpenGL, the renderer the installer
// gets on an X display without a GPU. The checks run in a child process of
// this binary started under xvfb-run (the process's GUI application here is
// the offscreen one).
TEST(Ellipse, StaysRoundAtEveryScaleOnOpenGlUnderXvfb) {
  if (std::getenv(GlChildVariable) == nullptr) {
    const QString xvfb_run = QStandardPaths::findExecutable("xvfb-run");
    if (xvfb_run.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed";
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // Mesa keeps allocations to the end of the process.
    asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    const auto run = TolvarTest::RunProgram(
        "/usr/bin/env", {"-u", "QT_QUICK_BACKEND", std::string(GlChildVariable) + "=1", "QT_QPA_PLATFORM=xcb",
                         "QSG_RHI_BACKEND=opengl", "ASAN_OPTIONS=" + asan, xvfb_run.toStdString(), "-a",
                         std::filesystem::read_symlink("/proc/self/exe").string(),
                         "--gtest_filter=Ellipse.StaysRoundAtEveryScaleOnOpenGlUnderXvfb"});
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("[  PASSED  ] 1 test"), std::string::npos) << run.Output;
    return;
  }
  static int argc = 1;
  static char name[] = "ellipse-gl";
  static char* argv[] = {name, nullptr};
  QGuiApplication application(argc, argv);
  RegisterFrameTypes();
  const auto dots = Dots();
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> page(Build(engine, PageQml(dots)));
  ASSERT_NE(page, nullptr);
  QQuickWindow window;
  window.resize(600, 300);
  window.setColor(QColor(30, 30, 34));
  page->setParentItem(window.contentItem());
  window.show();
  const QImage image = window.grabWindow();
  ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);
  image.save(QString::fromStdString(
      (TolvarTest::ScreenshotHarness::OutputFolder() / "frame-ellipse-scales-gl.png").string()));
  ExpectRound(page.get(), image, dots, window.effectiveDevicePixelRatio());
}

}  // namespace
}  // namespace Quarn
