/*
 * Checks the answers that StyleLookup gives, first from C++ against a table of expected values,
 * then through the `Look` singleton in QML, and last by comparing rendered pixels. The table test
 * uses an application built for that test, while the QML tests read the singleton, which is
 * registered once on a static application shared by the suite. A test that changes the shared
 * application's theme must therefore put it back. The expected colours are those of the dark
 * theme.
 */
#include "Quarn.Installer/resources/style_lookup.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPointF>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

#include "Quarn.Installer/resources/app_resources.hpp"
#include "Quarn.Installer/resources/style_resources.hpp"

namespace Quarn {
namespace {

using namespace Ui;

// Takes channels from 0 to 255 and divides in float, so 110 becomes 110/255. QColor stores 16 bits
// per channel and compares those, which makes EXPECT_EQ on two colours an exact test; alpha is
// opaque unless given.
QColor Rgb(int r, int g, int b, int a = 255) { return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }

class StyleLookupTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite. The Qt application is created only if the process has
  // none yet, since Qt allows just one instance.
  static void SetUpTestSuite() {
    if (QCoreApplication::instance() == nullptr) {
      // Has to come before the QGuiApplication is constructed, because the platform plugin is
      // chosen there; offscreen lets the tests run without a display.
      qputenv("QT_QPA_PLATFORM", "offscreen");
      // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so these
      // are static like the application itself.
      static int argc = 1;
      static char name[] = "style_lookup_test";
      static char* argv[] = {name, nullptr};
      static QGuiApplication qt(argc, argv);
    }
    static Application app;
    // Suite setup can run again in the same process, for example when the tests are repeated; the
    // flag keeps the look from being installed and the singleton registered a second time.
    static bool registered = false;
    if (!registered) {
      registered = true;
      AppResources::InstallLook(app);
      StyleLookup::RegisterSingleton(app);
    }
    shared_app_ = &app;
  }

  static Application* shared_app_;

  // The body runs after both members are built, so `look_` is tied to `app_` before the look is
  // installed there; the look-ups come later, in the test bodies.
  StyleLookupTest() { AppResources::InstallLook(app_); }

  Application app_;
  // Declared after `app_` because it is constructed from it; swapping the two would hand it an
  // application not yet constructed.
  StyleLookup look_{app_};
};

Application* StyleLookupTest::shared_app_ = nullptr;

// The third argument lists properties the element sets itself, the fourth its state flags and the
// fifth a style key. An empty QVariant means that the style has nothing to supply.
TEST_F(StyleLookupTest, AnswersWhatTheStyleSuppliesAndNothingWhereTheElementSetsItsOwn) {
  struct Case {
    const char* name;
    QVariant got;
    QVariant want;
  };
  const QColor white = Rgb(255, 255, 255);
  // Rows with a state show which setter wins. A toggled switch gets the dark half of its On state,
  // 200 grey, and a disabled label gets 110 grey even though it sets TextColor itself.
  // InstallationPage has no style of its own and is answered by the ContentPage style, which
  // applies to derived types.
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
  // The shell style has ten setters and one is named as the element's own, which leaves nine.
  EXPECT_EQ(look_.styled("AppShell", {"Shell.BackgroundColor"}).size(), 9);
  // Of the label style's five setters three are the element's own, and the visual-state setter
  // does not appear in the result, so the background alone remains.
  EXPECT_EQ(look_.styled("Label", {"TextColor", "FontFamily", "FontSize"}),
            (QVariantMap{{"BackgroundColor", QColor::fromRgbF(0, 0, 0, 0)}}));
}

TEST_F(StyleLookupTest, QmlReadsTheSingletonAndFollowsTheTheme) {
  // A plain object type for the root, so the test needs no QtQuick.
  qmlRegisterType<QObject>("Quarn.LookTest", 1, 0, "Holder");
  // Declared before the component and the object so that it is destroyed after them.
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
  // create() returns null when the QML does not compile, so the assertion below prints the
  // component's error text before anything is dereferenced.
  std::unique_ptr<QObject> object(component.create());
  ASSERT_NE(object, nullptr) << component.errorString().toStdString();
  // The element's own list names Color, not BackgroundColor, so the style still answers, with the
  // dark half of the BoxView pair.
  EXPECT_EQ(object->property("boxBack").value<QColor>(), Rgb(200, 200, 200));
  EXPECT_FALSE(object->property("ownWins").isValid());
  EXPECT_EQ(object->property("accent").value<QColor>(), Rgb(155, 140, 255));
  // A theme change reaches bindings that read `dark`.
  shared_app_->SetUserAppTheme(AppTheme::Light);
  // Sent after the theme is set, so that a binding re-evaluated by it reads the new theme.
  StyleLookup::NotifyThemeChanged();
  EXPECT_EQ(object->property("boxBack").toString(), "light");
  // The shared application outlives this test, and the pixel test below expects the dark divider.
  // The check above is an EXPECT, so a failure there still reaches this reset.
  shared_app_->SetUserAppTheme(AppTheme::Dark);
  StyleLookup::NotifyThemeChanged();
}

// Element kinds of the installer's pages, each drawn in Qt Quick with the
// values it sets itself and, where the page element leaves one to its style,
// the value Look answers. Drawn once styled and once with no style at all:
// the pixels that differ are the ones the styles change on the pages.
TEST_F(StyleLookupTest, OnThePagesOnlyTheBoxViewStyleChangesPixels) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    import Quarn.Look
    Rectangle {
      id: root
      property bool styled: true
      function look(kind, property, own) {
        return styled ? (Look.value(kind, property, own) ?? "transparent") : "transparent"
      }
      width: 600; height: 300
      color: "#1e1e24"   // the translucent backdrop behind the pages
      // The page itself, with its own transparent background and no padding.
      Rectangle {
        anchors.fill: parent
        color: "transparent"
        Rectangle { anchors.fill: parent; color: root.look("InstallationPage", "BackgroundColor", ["BackgroundColor", "Padding"]) }
      }
      // A label (its own text colour, font and size): only its background is left to the style.
      Rectangle { x: 20; y: 20; width: 160; height: 30; color: root.look("Label", "BackgroundColor", ["TextColor", "FontFamily", "FontSize"]) }
      // A border whose stroke has thickness 0: the style's stroke colour is not drawn.
      Rectangle {
        x: 20; y: 70; width: 160; height: 8; radius: 4; color: "#1fffffff"
        border.width: 0; border.color: root.look("Border", "Stroke", ["StrokeShape", "StrokeThickness"])
      }
      // A border with its own stroke.
      Rectangle { x: 20; y: 100; width: 72; height: 72; radius: 16; color: "#26262b"; border.width: 1; border.color: "#66a99bff" }
      // The divider: a box view with its own colour, height and margin.
      Rectangle {
        x: 20; y: 200; width: 560; height: 1
        color: root.look("BoxView", "BackgroundColor", ["Color"])
        Rectangle { anchors.fill: parent; color: Look.resource("HairlineColor") }
      }
    })",
                    QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_NE(object, nullptr) << component.errorString().toStdString();
  auto* root = qobject_cast<QQuickItem*>(object.get());
  ASSERT_NE(root, nullptr);
  QQuickWindow window;
  window.resize(600, 300);
  // Sets the visual parent only; `object` still owns the root item.
  root->setParentItem(window.contentItem());
  window.show();
  // The QML look() function reads `styled`, so changing it re-evaluates the colours that come from
  // the styles, while the hairline is read directly and stays in both images. RGB32 drops alpha,
  // leaving plain colours to compare.
  const auto grab = [&](bool styled) {
    root->setProperty("styled", styled);
    return window.grabWindow().convertToFormat(QImage::Format_RGB32);
  };
  const QImage with_style = grab(true);
  const QImage without = grab(false);
  ASSERT_EQ(with_style.size(), without.size());
  // Starts as a null rectangle and grows into the bounding box of the differing pixels, so one
  // stray pixel elsewhere would stretch it beyond the divider.
  QRect changed;
  for (int y = 0; y < with_style.height(); ++y) {
    for (int x = 0; x < with_style.width(); ++x) {
      if (with_style.pixel(x, y) != without.pixel(x, y)) changed |= QRect(x, y, 1, 1);
    }
  }
  // Exactly the divider: grey under the hairline instead of the faint hairline alone.
  EXPECT_EQ(changed, QRect(20, 200, 560, 1));
  const QColor divider = with_style.pixelColor(300, 200);
  // White at alpha 31 over 200 grey gives 200 + 55 * 31 / 255, about 207. Without the style it
  // lies over the backdrop's red of 30, giving 30 + 225 * 31 / 255, about 57. The tolerance of 2
  // absorbs rounding in the blend.
  EXPECT_NEAR(divider.red(), 207, 2);
  EXPECT_NEAR(without.pixelColor(300, 200).red(), 57, 2);
}

}  // namespace
}  // namespace Quarn
