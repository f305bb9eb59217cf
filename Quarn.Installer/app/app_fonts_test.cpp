// The fonts the installer registers at start-up: each alias resolves to the
// face of its own file, and a label that takes its font from the control
// styles draws in the first one. Registered fonts and font substitutions last
// for the process, so the checks run in a fresh process of this binary.

#include "Quarn.Installer/app/app_fonts.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRawFont>

#include "Quarn.Installer/frame/app.hpp"
#include "Quarn.Installer/resources/style_lookup.hpp"
#include "test-support/fresh_process.hpp"
#include "test-support/screenshot_harness.hpp"

namespace Quarn {
namespace {

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// One line of text in three labels: one that takes its font family from the
// label style (as any label that names none of its own), one that names the
// first font's family, one that names the pages' family.
constexpr const char* LabelsQml = R"(
import QtQuick
import Quarn.Look
Item {
  Text { objectName: "styled"; x: 10; y: 10; text: "Quarn installs 1.0.4"; font.pixelSize: 18
         font.family: Look.value("Label", "FontFamily") }
  Text { objectName: "named"; x: 10; y: 60; text: "Quarn installs 1.0.4"; font.pixelSize: 18
         font.family: "Open Sans" }
  Text { objectName: "page"; x: 10; y: 110; text: "Quarn installs 1.0.4"; font.pixelSize: 18
         font.family: "DejaVu Sans" }
}
)";

QImage Crop(const QImage& window, QQuickItem* page, const char* name) {
  auto* item = page->findChild<QQuickItem*>(name);
  if (!item) {
    ADD_FAILURE() << "no label " << name;
    return {};
  }
  const QRectF box = item->mapRectToScene(QRectF(0, 0, 300, item->height()));
  return window.copy(box.toAlignedRect());
}

TEST(AppFonts, AfterStartUpEachAliasResolvesToItsFontAndStyledLabelsDrawInTheFirst) {
  TolvarTest::InFreshProcess([] {
    TolvarTest::ScreenshotHarness harness;
    EXPECT_NE(QFontInfo(QFont(Q(PrimaryFontAlias))).family(), "Open Sans")
        << "the alias resolves before anything was registered: the checks below prove nothing";

    const auto log = std::make_shared<TolvarExpress::Core::CapturingLogger>();
    const auto fonts = AppFonts::Register(log);

    struct Expected {
      std::string_view file;
      std::string_view alias;
      const char* family;
      const char* style;
    };
    const Expected expected[] = {
        {AppFonts::PrimaryFontFile, PrimaryFontAlias, "Open Sans", "Regular"},
        {AppFonts::SecondaryFontFile, AppFonts::SecondaryFontAlias, "Open Sans Semibold", "Semibold"},
    };
    ASSERT_EQ(fonts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(std::string(expected[i].alias));
      EXPECT_EQ(fonts[i].File, expected[i].file);
      EXPECT_EQ(fonts[i].Alias, expected[i].alias);
      EXPECT_EQ(fonts[i].Family, expected[i].family);
      const QFontInfo resolved{QFont(Q(expected[i].alias))};
      EXPECT_EQ(resolved.family().toStdString(), expected[i].family);
      EXPECT_EQ(resolved.styleName().toStdString(), expected[i].style);
      // The face is the one embedded in the installer: its file ships in the
      // resources and declares that style.
      QFile file(Q(AppFonts::FontResourceFolder) + Q(expected[i].file));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the font does not ship with the installer";
      EXPECT_EQ(QRawFont(file.readAll(), 12).styleName().toStdString(), expected[i].style);
    }

    // A label styled by the dictionary draws in the first font: pixel for
    // pixel as a label that names its family, and unlike the pages' family.
    App app(harness.Engine(), PageTypes{});
    StyleLookup::RegisterSingleton(app);
    QQuickItem* page = harness.Show([](QQmlEngine& engine) -> QQuickItem* {
      QQmlComponent component(&engine);
      component.setData(LabelsQml, QUrl());
      auto* item = qobject_cast<QQuickItem*>(component.create());
      if (!item) ADD_FAILURE() << component.errorString().toStdString();
      return item;
    });
    ASSERT_NE(page, nullptr);
    auto* styled = page->findChild<QQuickItem*>("styled");
    ASSERT_NE(styled, nullptr);
    EXPECT_EQ(styled->property("font").value<QFont>().family(), Q(PrimaryFontAlias));
    const QImage window = harness.Grab().convertToFormat(QImage::Format_RGB32);
    const QImage drawn = Crop(window, page, "styled");
    EXPECT_EQ(drawn, Crop(window, page, "named")) << "the styled label does not draw in Open Sans";
    EXPECT_NE(drawn, Crop(window, page, "page"));
  });
}

}  // namespace
}  // namespace Quarn
