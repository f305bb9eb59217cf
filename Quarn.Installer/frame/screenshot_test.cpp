// Offscreen renderings of a trivial page through the screenshot harness,
// checked by pixel probes: the translucent backdrop, a painted box and its
// shadow, at scale 1 and 2.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <filesystem>

#include "Quarn.Installer/frame/animation_extensions.hpp"
#include "Quarn.Installer/frame/mac_vibrancy.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "test-support/screenshot_harness.hpp"

namespace Quarn {
namespace {

// A transparent page with one purple 100 × 60 box in the middle, its shadow
// black, 16 blur, moved 8 down.
constexpr const char* PageQml = R"(
import QtQuick
import Quarn.Frame
Item {
  ShadowBox {
    objectName: "box"
    x: 250; y: 120; width: 100; height: 60
    color: "#6c5ce7"; cornerRadius: 8
    strokeThickness: 1; strokeColor: "white"
    shadowColor: "black"; shadowRadius: 16; shadowOpacity: 0.9; shadowOffset: Qt.point(0, 8)
  }
}
)";

// The component is local to the lambda, but the page it creates outlives it. A QML error is
// reported as a non-fatal failure together with the component's error text, and null goes back to
// the harness.
PageFactory TrivialPage() {
  return [](QQmlEngine& engine) -> QQuickItem* {
    QQmlComponent component(&engine);
    component.setData(PageQml, QUrl());
    auto* page = qobject_cast<QQuickItem*>(component.create());
    if (!page) ADD_FAILURE() << component.errorString().toStdString();
    return page;
  };
}

// Probes are given in page units: (300, 150) at scale 2 reads pixel (600, 300).
QColor At(const QImage& image, int x, int y, int scale) { return image.pixelColor(x * scale, y * scale); }

// Compares red, green and blue only; alpha shows up just in the failure text.
void ExpectNear(const QColor& actual, const QColor& expected, int tolerance) {
  EXPECT_NEAR(actual.red(), expected.red(), tolerance) << actual.name(QColor::HexArgb).toStdString();
  EXPECT_NEAR(actual.green(), expected.green(), tolerance) << actual.name(QColor::HexArgb).toStdString();
  EXPECT_NEAR(actual.blue(), expected.blue(), tolerance) << actual.name(QColor::HexArgb).toStdString();
}

int Lightness(const QColor& c) { return c.red() + c.green() + c.blue(); }

TEST(ScreenshotTest, ATrivialPageRendersItsBackdropBoxAndShadowAtBothScales) {
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    TolvarTest::ScreenshotHarness harness(scale);
    harness.Show(TrivialPage());
    const auto file = harness.CaptureAt(0, "frame-trivial-page");
    ASSERT_TRUE(std::filesystem::exists(file));
    // An unreadable file gives a null image, which the size check below stops before any pixel is
    // read.
    const QImage image = QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(WindowWidth * scale, WindowHeight * scale));

    const QColor backdrop = TranslucentBackdrop::BackdropColor();
    for (QPoint corner : {QPoint(3, 3), QPoint(596, 296), QPoint(150, 250)}) {
      ExpectNear(At(image, corner.x(), corner.y(), scale), backdrop, 4);
    }
    // The box covers x 250 to 350 and y 120 to 180, so this is its centre.
    ExpectNear(At(image, 300, 150, scale), QColor(0x6c, 0x5c, 0xe7), 4);  // the box
    // Just below the box the shadow darkens the backdrop; beside it, above it
    // (the shadow is moved down) and far away it does not.
    const QColor below = At(image, 300, 186, scale);
    // The box ends at y 180 and its shadow's unblurred shape, moved 8 down, at 188, so y 186 is
    // outside the box but still under the shadow's shape.
    EXPECT_LT(Lightness(below), Lightness(backdrop) - 20) << below.name().toStdString();
    // The shadow's shape starts at y 128, so y 112 is a full blur radius of 16 above it.
    EXPECT_GT(Lightness(At(image, 300, 112, scale)), Lightness(below));
    // The shadow layer reaches down to 180 + 16 + 8 = 204, well short of y 230.
    ExpectNear(At(image, 300, 230, scale), backdrop, 4);
  }
}

TEST(ScreenshotTest, CapturesFollowTheSteppedClock) {
  TolvarTest::ScreenshotHarness harness;
  QQuickItem* page = harness.Show(TrivialPage());
  auto* box = page->findChild<QQuickItem*>("box");
  ASSERT_NE(box, nullptr);
  // Starts the box invisible, so the first capture shows the bare backdrop at its centre.
  box->setOpacity(0);
  // With linear easing over 200 ms the opacity at 100 ms is one half, which the middle probe
  // relies on.
  AnimationExtensions::FadeTo(box, 1, 200, QEasingCurve(QEasingCurve::Linear));
  const QImage start = QImage(QString::fromStdString(harness.CaptureAt(0, "frame-fade-0ms").string()));
  const QImage half = QImage(QString::fromStdString(harness.CaptureAt(100, "frame-fade-100ms").string()));
  const QImage end = QImage(QString::fromStdString(harness.CaptureAt(200, "frame-fade-200ms").string()));
  const int b0 = At(start, 300, 150, 1).blue();
  const int b1 = At(half, 300, 150, 1).blue();
  const int b2 = At(end, 300, 150, 1).blue();
  EXPECT_NEAR(b0, TranslucentBackdrop::BackdropColor().blue(), 4);
  // At half opacity the blue is the mean of backdrop and box: a backdrop blue of 31 would give (31
  // + 231) / 2 = 131.
  EXPECT_NEAR(b1, (b0 + 0xe7) / 2, 6);
  EXPECT_NEAR(b2, 0xe7, 4);
}

}  // namespace
}  // namespace Quarn
