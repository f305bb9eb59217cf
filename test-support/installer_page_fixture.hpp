#pragma once
// A fixture for tests of the installer's QML pages: the offscreen window of
// the screenshot harness with the page types and the `Look` singleton
// registered, the pages' hand-offs (routing on, the installation flow) turned
// off, and small readers of the loaded item tree.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <string_view>

#include "Quarn.Installer/app/page_controllers.hpp"
#include "Quarn.Installer/frame/app.hpp"
#include "Quarn.Installer/frame/element_transform.hpp"
#include "Quarn.Installer/resources/style_lookup.hpp"
#include "test-support/screenshot_harness.hpp"

namespace TolvarTest {

class InstallerPageFixture : public ::testing::Test {
 protected:
  // `scale`: the screen scale of the window, 1 or 2.
  explicit InstallerPageFixture(int scale = 1) : harness_(scale) {
    Quarn::PageHooks::SplashRoutes = false;
    Quarn::PageHooks::InstallationRuns = false;
    Quarn::RegisterPageTypes();
    Quarn::StyleLookup::RegisterSingleton(app_);
  }

  static Quarn::PageFactory Page(const char* file) {
    return Quarn::QmlPage(QUrl(QString("qrc:/quarn/pages/") + file));
  }

  // The named element of the page; fails the test when it is missing.
  static QQuickItem* Find(QQuickItem* page, const char* name) {
    auto* item = page->findChild<QQuickItem*>(name);
    EXPECT_NE(item, nullptr) << "no element " << name;
    return item;
  }

  static QString TextOf(QQuickItem* page, const char* name) {
    auto* item = page->findChild<QObject*>(name);
    return item ? item->property("text").toString() : QString("<no %1>").arg(name);
  }

  static Quarn::ElementTransform& Transform(QQuickItem* item) { return *Quarn::ElementTransform::Of(item); }

  static QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }

  ScreenshotHarness harness_;
  Quarn::App app_{harness_.Engine(), Quarn::PageTypes{}};
};

}  // namespace TolvarTest
