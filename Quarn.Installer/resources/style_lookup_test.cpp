#include "Quarn.Installer/resources/style_lookup.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QPointF>
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

#include "Quarn.Installer/resources/app_resources.hpp"
#include "Quarn.Installer/resources/style_resources.hpp"

namespace Quarn {
namespace {

using namespace Ui;

QColor Rgb(int r, int g, int b, int a = 255) { return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }

class StyleLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "style_lookup_test";
      static char* argv[] = {name, nullptr};
      static QCoreApplication qt(argc, argv);
    }
  }

  StyleLookupTest() { AppResources::InstallLook(app_); }

  Application app_;
  StyleLookup look_{app_};
};

TEST_F(StyleLookupTest, AnswersWhatTheStyleSuppliesAndNothingWhereTheElementSetsItsOwn) {
  struct Case {
    const char* name;
    QVariant got;
    QVariant want;
  };
  const QColor white = Rgb(255, 255, 255);
  const Case cases[] = {
      {"label background", look_.value("Label", "BackgroundColor", {"TextColor"}), QColor::fromRgbF(0, 0, 0, 0)},
      {"own text colour shows", look_.value("Label", "TextColor", {"TextColor"}), QVariant()},
      {"disabled beats own", look_.value("Label", "TextColor", {"TextColor"}, {{"enabled", false}}), Rgb(110, 110, 110)},
      {"switch on", look_.value("Switch", "OnColor", {}, {{"toggled", true}}), Rgb(200, 200, 200)},
      {"switch off thumb", look_.value("Switch", "ThumbColor", {}, {{"toggled", false}}), Rgb(110, 110, 110)},
      {"button pressed", look_.value("Button", "BackgroundColor", {}, {{"pressed", true}}), Rgb(90, 75, 214)},
      {"keyed style size", look_.value("Label", "FontSize", {}, {}, "TitleLargeStyle"), 32.0},
      {"font alias", look_.value("Entry", "FontFamily"), QString::fromUtf8(PrimaryFontAlias.data(), PrimaryFontAlias.size())},
      {"whole number", look_.value("Button", "CornerRadius"), 6},
      {"single number", look_.value("Shadow", "Radius"), 15.0},
      {"point", look_.value("Shadow", "Offset"), QPointF(10, 10)},
      {"padding", look_.value("Button", "Padding"),
       QVariantMap{{"left", 14.0}, {"top", 10.0}, {"right", 14.0}, {"bottom", 10.0}}},
      {"layout option", look_.value("Label", "HorizontalOptions", {}, {}, "TitleMediumStyle"), QString("Center")},
      {"shape", look_.value("Border", "StrokeShape"), QVariantMap{{"shape", "Rectangle"}, {"radiusX", 0.0}, {"radiusY", 0.0}}},
      {"page subclass", look_.value("InstallationPage", "BackgroundColor"), Rgb(31, 31, 31)},
      {"unknown kind", look_.value("Blob", "TextColor"), QVariant()},
      {"unknown property", look_.value("Label", "Sparkle"), QVariant()},
      {"unknown style key", look_.value("Label", "FontSize", {}, {}, "Nope"), QVariant()},
      {"accent colour", look_.resource("AccentColor"), Rgb(155, 140, 255)},
      {"hairline", look_.resource("HairlineColor"), Rgb(255, 255, 255, 31)},
      {"solid brush", look_.resource("ErrorBrush"), Rgb(229, 62, 62)},
      {"gradient", look_.resource("ButtonGradientBrush"),
       QVariantMap{{"start", QPointF(0, 0)},
                   {"end", QPointF(0, 1)},
                   {"stops", QVariantList{QVariantMap{{"color", Rgb(132, 117, 242)}, {"offset", 0.0}},
                                          QVariantMap{{"color", Rgb(94, 78, 214)}, {"offset", 1.0}}}}}},
      {"missing resource", look_.resource("Nope"), QVariant()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got.toString().toStdString();
  EXPECT_EQ(look_.value("Button", "TextColor"), QVariant(white));
  EXPECT_EQ(look_.styled("AppShell", {"Shell.BackgroundColor"}).size(), 9);
  EXPECT_EQ(look_.styled("Label", {"TextColor", "FontFamily", "FontSize"}),
            (QVariantMap{{"BackgroundColor", QColor::fromRgbF(0, 0, 0, 0)}}));
}

TEST_F(StyleLookupTest, QmlReadsTheSingletonAndFollowsTheTheme) {
  StyleLookup::RegisterSingleton(&look_);
  // A plain object type for the root, so the test needs no QtQuick.
  qmlRegisterType<QObject>("Quarn.LookTest", 1, 0, "Holder");
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import Quarn.Look
    import Quarn.LookTest
    Holder {
      property var boxBack: Look.dark ? Look.value("BoxView", "BackgroundColor", ["Color"]) : "light"
      property var ownWins: Look.value("Label", "TextColor", ["TextColor"])
      property var accent: Look.resource("AccentBrush")
    })",
                    QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_NE(object, nullptr) << component.errorString().toStdString();
  EXPECT_EQ(object->property("boxBack").value<QColor>(), Rgb(200, 200, 200));
  EXPECT_FALSE(object->property("ownWins").isValid());
  EXPECT_EQ(object->property("accent").value<QColor>(), Rgb(155, 140, 255));
  // A theme change reaches bindings that read `dark`.
  app_.SetUserAppTheme(AppTheme::Light);
  look_.NotifyThemeChanged();
  EXPECT_EQ(object->property("boxBack").toString(), "light");
}

}  // namespace
}  // namespace Quarn
