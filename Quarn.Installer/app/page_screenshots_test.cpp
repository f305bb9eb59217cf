// The four pages rendered offscreen at their key moments, written as PNGs to
// <build>/screenshots for a person to look at, and checked where a broken
// binding would show: the texts the models hand over, the progress fill
// against the percentage, the error text from the navigation. The pages'
// numbers are checked on the item tree (page_layout_test.cpp).

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <optional>

#include "Quarn.Installer/frame/routes.hpp"
#include "Quarn.Installer/pages/installation_texts.hpp"
#include "Quarn.Installer/pages/page_texts.hpp"
#include "engine/update/update_progress.hpp"
#include "test-support/disc_match.hpp"
#include "test-support/installer_page_fixture.hpp"

// Text rendering loads fontconfig, which keeps a cache for the life of the
// process that the leak checker reports at exit; nothing of ours is hidden.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace Quarn {
namespace {

using TolvarExpress::Engine::UpdateProgress;

using PageScreenshots = TolvarTest::InstallerPageFixture;

// At 0 ms the splash is blank by design: its content fades in after a pause.
TEST_F(PageScreenshots, SplashFadesInItsContent) {
  QQuickItem* page = harness_.Show(Page("SplashPage.qml"));
  auto* root = page->findChild<QQuickItem*>("ContentRoot");
  ASSERT_NE(root, nullptr);
  harness_.CaptureAt(0, "page-splash-blank-at-0ms");
  EXPECT_EQ(root->opacity(), 0);
  harness_.CaptureAt(1000, "page-splash");
  EXPECT_EQ(root->opacity(), 1);
}

TEST_F(PageScreenshots, WelcomeShowsItsTextsAndInstallControl) {
  QQuickItem* page = harness_.Show(Page("WelcomePage.qml"));
  harness_.CaptureAt(600, "page-welcome");
  auto* button = page->findChild<QQuickItem*>("InstallButton");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isVisible());
  EXPECT_EQ(TextOf(page, "FooterLink"), Q(PageTexts::FooterLinkText));
}

// The fill spans the track's share of the progress: inside it near its left
// end, the track's own colour beyond it.
TEST_F(PageScreenshots, InstallationFollowsDownloadAndApplyReports) {
  QQuickItem* page = harness_.Show(Page("InstallationPage.qml"));
  auto* controller = qobject_cast<InstallationController*>(page->property("controller").value<QObject*>());
  ASSERT_NE(controller, nullptr);
  auto* track = page->findChild<QQuickItem*>("ProgressTrack");
  ASSERT_NE(track, nullptr);

  controller->Model().StartSpeedStopwatch();
  controller->Model().OnProgress(UpdateProgress{.Phase = std::string(TolvarExpress::Engine::DownloadPhase),
                                                .Item = "quarn",
                                                .BytesReceived = 4 * 1024 * 1024,
                                                .TotalBytes = 10 * 1024 * 1024,
                                                .Fraction = 0.4});
  QCoreApplication::processEvents();
  controller->Model().SetSpeedText(InstallationPageModel::FormatRate(2.5 * 1024 * 1024));
  const QImage mid(QString::fromStdString(harness_.CaptureAt(1000, "page-installation-download").string()));
  EXPECT_EQ(TextOf(page, "PhaseLabel"),
            Q(InstallationTexts::DownloadItemPrefix) + "quarn" + Q(InstallationTexts::DownloadItemSuffix));
  EXPECT_TRUE(controller->HasVisibleDownloadBytes());
  const QPointF origin = track->mapToScene(QPointF(0, track->height() / 2));
  const int y = static_cast<int>(origin.y());
  auto at = [&](const QImage& image, double share) {
    return image.pixelColor(static_cast<int>(origin.x() + track->width() * share), y);
  };
  const QString percent = TextOf(page, "PercentLabel");
  const double shown = percent.chopped(1).toDouble() / 100;
  EXPECT_GT(shown, 0) << percent.toStdString();
  EXPECT_GT(at(mid, shown - 0.05).blue(), at(mid, shown + 0.1).blue() + 40);

  // The sweep's brush fades in and out again: its middle stop shows brighter
  // than its transparent ends over the empty part of the track.
  auto* sweep = page->findChild<QQuickItem*>("ProgressSweep");
  ASSERT_NE(sweep, nullptr);
  const double sweep_left = sweep->mapToScene(QPointF(0, 0)).x();
  ASSERT_GT(sweep_left, origin.x() + track->width() * shown)
      << "the sweep is not over the empty track at this moment";
  ASSERT_LT(sweep_left + sweep->width(), origin.x() + track->width())
      << "the sweep is not over the empty track";
  auto sweep_at = [&](double share) {
    return mid.pixelColor(static_cast<int>(sweep_left + sweep->width() * share), y).lightness();
  };
  EXPECT_GT(sweep_at(0.5), sweep_at(0.03) + 30);
  EXPECT_GT(sweep_at(0.5), sweep_at(0.97) + 30);

  UpdateProgress apply;
  apply.Phase = std::string(TolvarExpress::Engine::ApplyPhase);
  controller->Model().OnProgress(apply);
  QCoreApplication::processEvents();
  harness_.CaptureAt(2000, "page-installation-95");
  EXPECT_EQ(TextOf(page, "PercentLabel"), "95%");
  EXPECT_EQ(TextOf(page, "PhaseLabel"), Q(InstallationTexts::ApplyPhaseText));
  auto* fill = page->findChild<QQuickItem*>("ProgressFill");
  ASSERT_NE(fill, nullptr);
  EXPECT_NEAR(ElementTransform::Of(fill)->ScaleX(), InstallationPageModel::ApplyProgress, 1e-6);

  // Done: the bar is full and the sweep has faded out.
  controller->Model().SetTotalProgress(1.0);
  const QImage done(QString::fromStdString(harness_.CaptureAt(3000, "page-installation-done").string()));
  EXPECT_EQ(TextOf(page, "PercentLabel"), "100%");
  // The byte row is gone in this phase, so the bar sits lower than before.
  const QPointF end = track->mapToScene(QPointF(track->width() * 0.97, track->height() / 2));
  EXPECT_GT(done.pixelColor(static_cast<int>(end.x()), static_cast<int>(end.y())).blue(), 200)
      << "the fill reaches the track's end";
}

TEST_F(PageScreenshots, ErrorShowsTheMessageItWasGiven) {
  const QString message = "The release manifest's signature does not verify against the pinned keys.";
  QQuickItem* page = harness_.Show(
      Page("ErrorPage.qml"),
      {{Q(ErrorMessageParameter), message}, {Q(ErrorDetailsParameter), "full text\n   at frame"}});
  harness_.CaptureAt(400, "page-error");
  EXPECT_EQ(TextOf(page, "ErrorMessage"), message);
  auto* controller = qobject_cast<ErrorController*>(page->property("controller").value<QObject*>());
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->FullErrorMessage(), "full text\n   at frame");
}

// The badge shows the shipped image on the three pages that carry it, at both
// screen scales: sampled over the image's box through the badge's current
// transform, away from the image's edges (which blend with the badge when the
// image is scaled), the rendering has the image's colour where the image is
// opaque and the badge's dark background where it is clear.
void ExpectTheLogoInTheBadge(TolvarTest::ScreenshotHarness& harness, int scale) {
  const QImage logo = QImage(QString(":/quarn/images/") + QString::fromUtf8(PageTexts::LogoImageFile.data(),
                                                                            PageTexts::LogoImageFile.size()))
                          .convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(logo.isNull()) << "the image does not ship with the installer";
  // Whether every source pixel within `reach` of (x, y) meets `test`.
  auto all_around = [&](int x, int y, int reach, auto test) {
    for (int dy = -reach; dy <= reach; ++dy)
      for (int dx = -reach; dx <= reach; ++dx)
        if (!test(logo.pixelColor(std::clamp(x + dx, 0, logo.width() - 1),
                                  std::clamp(y + dy, 0, logo.height() - 1))))
          return false;
    return true;
  };
  for (const char* file : {"SplashPage.qml", "WelcomePage.qml", "InstallationPage.qml"}) {
    SCOPED_TRACE(file);
    QQuickItem* page = harness.Show(QmlPage(QUrl(QString("qrc:/quarn/pages/") + file)));
    const QImage shot(QString::fromStdString(
        harness.CaptureAt(1500, std::string("page-badge-") + QString(file).chopped(8).toLower().toStdString())
            .string()));
    auto* image = page->findChild<QQuickItem*>("LogoImage");
    ASSERT_NE(image, nullptr);
    // Two shown pixels of source around each sample.
    const int reach = static_cast<int>(std::ceil(2.0 * logo.width() / (image->width() * scale)));
    int opaque = 0, clear = 0, opaque_match = 0, clear_match = 0;
    constexpr int Grid = 24;
    for (int gy = 0; gy < Grid; ++gy) {
      for (int gx = 0; gx < Grid; ++gx) {
        const QPointF at((gx + 0.5) / Grid, (gy + 0.5) / Grid);
        const int sx = static_cast<int>(at.x() * logo.width());
        const int sy = static_cast<int>(at.y() * logo.height());
        const QColor want = logo.pixelColor(sx, sy);
        const QPointF scene = image->mapToScene(QPointF(at.x() * image->width(), at.y() * image->height()));
        const QColor got =
            shot.pixelColor(static_cast<int>(scene.x() * scale), static_cast<int>(scene.y() * scale));
        if (all_around(sx, sy, reach, [](const QColor& c) { return c.alphaF() > 0.95; })) {
          ++opaque;
          if (std::abs(got.red() - want.red()) < 40 && std::abs(got.green() - want.green()) < 40 &&
              std::abs(got.blue() - want.blue()) < 40)
            ++opaque_match;
        } else if (all_around(sx, sy, reach, [](const QColor& c) { return c.alphaF() < 0.05; })) {
          ++clear;
          if (got.lightness() < 70) ++clear_match;
        }
      }
    }
    ASSERT_GT(opaque, Grid * Grid / 20);
    ASSERT_GT(clear, Grid * Grid / 10);
    EXPECT_GE(opaque_match, opaque * 95 / 100)
        << opaque_match << " of " << opaque << " opaque samples show the image";
    EXPECT_GE(clear_match, clear * 95 / 100)
        << clear_match << " of " << clear << " clear samples show the badge";
  }
}

TEST_F(PageScreenshots, TheBadgeShowsTheLogoImage) { ExpectTheLogoInTheBadge(harness_, 1); }

// The page shows and copies exactly the texts the navigation gave it, as
// plain text: an empty message leaves the box empty and copies nothing, a
// page given no texts says there are no details, and a message that looks
// like markup is drawn as written (two lines stay two lines).
TEST_F(PageScreenshots, ErrorShowsAndCopiesItsTextsAsGiven) {
  struct Case {
    const char* name;
    const char* shot;
    std::optional<QString> message;
    std::optional<QString> details;
    QString shown;
    QString copied;
    int lines;
  };
  const QString markup = "<b>Signature</b> check failed\nat line 2";
  const Case cases[] = {
      {"empty texts", "page-error-empty", QString(), QString(), "", "", 0},
      {"no texts", "page-error-no-texts", std::nullopt, std::nullopt, Q(PageTexts::NoErrorText),
       Q(PageTexts::NoErrorText), 1},
      {"markup", "page-error-markup", markup, markup + "\n  at frame", markup, markup + "\n  at frame", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVariantMap parameters;
    if (c.message) parameters.insert(Q(ErrorMessageParameter), *c.message);
    if (c.details) parameters.insert(Q(ErrorDetailsParameter), *c.details);
    QQuickItem* page = harness_.Show(Page("ErrorPage.qml"), parameters);
    harness_.CaptureAt(400, c.shot);
    EXPECT_EQ(TextOf(page, "ErrorMessage").toStdString(), c.shown.toStdString());
    auto* label = page->findChild<QQuickItem*>("ErrorMessage");
    ASSERT_NE(label, nullptr);
    if (c.lines > 0) {
      EXPECT_EQ(label->property("lineCount").toInt(), c.lines);
    }
    auto* controller = qobject_cast<ErrorController*>(page->property("controller").value<QObject*>());
    ASSERT_NE(controller, nullptr);
    QGuiApplication::clipboard()->setText("before the copy");
    controller->copyDetails();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.copied.toStdString());
  }
}

// The pulsing dots stay round through their loops: at moments spread over a
// loop's period, each dot matches the disc of its box at its scale of that
// moment. At both screen scales.
void ExpectRoundDotsThroughTheLoops(TolvarTest::ScreenshotHarness& harness, int scale) {
  struct Case {
    const char* file;
    std::vector<const char*> dots;
    long long loops_at_ms;  // when the last dot's loop has started
    long long period_ms;
    const char* shot;
  };
  const Case cases[] = {
      {"SplashPage.qml", {"Dot1", "Dot2", "Dot3"}, 40 + 260 + 2 * 170, 1050, "page-splash-dots"},
      {"InstallationPage.qml", {"PulseDot"}, 60 + 280, 1300, "page-installation-pulse"},
  };
  const QColor accent(155, 140, 255);
  auto opacity_of = [](QQuickItem* item) {
    double opacity = 1;
    for (; item; item = item->parentItem()) opacity *= item->opacity();
    return opacity;
  };
  for (const Case& c : cases) {
    QQuickItem* page = harness.Show(QmlPage(QUrl(QString("qrc:/quarn/pages/") + c.file)));
    for (int moment = 0; moment < 6; ++moment) {
      const long long at = c.loops_at_ms + 16 + moment * c.period_ms / 6;
      const std::string name = std::string(c.shot) + "-at-" + std::to_string(at) + "ms";
      SCOPED_TRACE(name + " at screen scale " + std::to_string(scale));
      const QImage image(QString::fromStdString(harness.CaptureAt(at, name).string()));
      for (const char* dot_name : c.dots) {
        auto* dot = page->findChild<QQuickItem*>(dot_name);
        ASSERT_NE(dot, nullptr) << dot_name;
        const QRectF scene = dot->mapRectToScene(QRectF(0, 0, dot->width(), dot->height()));
        const auto match = TolvarTest::MatchDisc(image, QRectF(scene.topLeft() * scale, scene.size() * scale),
                                                 accent, opacity_of(dot));
        EXPECT_TRUE(match.Round()) << dot_name << " at scale " << ElementTransform::Of(dot)->Scale() << ": "
                                   << match.Describe();
      }
    }
  }
}

TEST_F(PageScreenshots, PulsingDotsStayRoundThroughTheirLoops) {
  ExpectRoundDotsThroughTheLoops(harness_, 1);
}

class SharpPageScreenshots : public TolvarTest::InstallerPageFixture {
 protected:
  SharpPageScreenshots() : InstallerPageFixture(2) {}
};

TEST_F(SharpPageScreenshots, PulsingDotsStayRoundThroughTheirLoops) {
  ExpectRoundDotsThroughTheLoops(harness_, 2);
}

TEST_F(SharpPageScreenshots, TheBadgeShowsTheLogoImage) { ExpectTheLogoInTheBadge(harness_, 2); }

}  // namespace
}  // namespace Quarn
