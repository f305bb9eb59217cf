// The pages as their layouts draw them, read from the loaded item tree under
// the offscreen platform: for each page a table of element, size, position or
// spacing, colour and font; and their motion on the stepped clock: when each
// entry starts and ends, and each loop's period and peak.

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QSizeF>
#include <QVariantList>
#include <atomic>
#include <cmath>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "Quarn.Installer/frame/animation_clock.hpp"
#include "Quarn.Installer/frame/animation_extensions.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "Quarn.Installer/pages/installation_texts.hpp"
#include "Quarn.Installer/pages/page_texts.hpp"
#include "engine/update/update_progress.hpp"
#include "Quarn.Installer/frame/app_shell.hpp"
#include "test-support/fake_bootstrapper.hpp"
#include "test-support/wait_until.hpp"
#include "test-support/installer_page_fixture.hpp"

namespace Quarn {
namespace {

using TolvarExpress::Engine::UpdateProgress;

QColor Rgb(int r, int g, int b, int a = 255) { return QColor(r, g, b, a); }
// Builds the same plain list of colours that PageLayout::Paint returns for a gradient, so the two
// can be compared stop by stop. Only the colours and their order count; the positions of the stops
// are not part of it.
QVariant Stops(std::initializer_list<QColor> colors) {
  QVariantList list;
  for (const QColor& c : colors) list.push_back(c);
  return list;
}

// The application's colours and brushes as the layouts give them.
const QColor White = Rgb(255, 255, 255);
const QColor Accent = Rgb(155, 140, 255);
const QColor AccentDeep = Rgb(108, 92, 231);
const QColor Hairline = Rgb(255, 255, 255, 31);
const QVariant BadgeBackground = Stops({Rgb(38, 38, 43), Rgb(22, 22, 24)});
const QVariant BadgeStroke = Stops({Rgb(169, 155, 255, 102), Rgb(255, 255, 255, 31)});
const QVariant ButtonGradient = Stops({Rgb(132, 117, 242), Rgb(94, 78, 214)});
const QString PageFont = "DejaVu Sans";
const QString DetailFont = "DejaVu Sans Mono";

// One line of a page's table: what `element` shows for `what`.
//   size, at (top-left in the page), insetRight, insetBottom: its layout box,
//     its own animated transform left out;
//   gapBelow:X, gapRight:X: the space from its bottom (right) edge to X's top
//     (left) edge; middleOf:X: its vertical centre less X's; offsetIn:X: its
//     top-left less X's; widthOver:X: its width less X's;
//   fill, stroke: the colour it paints with, or its gradient's stop colours;
//   anything else: the QML property of that name ("font.pixelSize").
struct Check {
  std::string element;
  std::string what;
  // Its type picks the comparison in PageLayout::Same: an int or double is compared as a number, a
  // QColor by channel, a list element by element, and a bool, string or URL exactly. Writing 18 or
  // 18.0 makes no difference, but a string "18" would be compared as text.
  QVariant expected;
};

// The left table is taken by value and extended, so the operands stay as they were and the rows
// keep their order in the failure output.
std::vector<Check> operator+(std::vector<Check> a, const std::vector<Check>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A control painted in the button gradient, without outline, over a shadow in
// the deep accent, with a bold white caption: <name>Border and <name>Label.
std::vector<Check> GradientButton(const std::string& name, double shadow_radius, double shadow_opacity,
                                  int font_size) {
  const std::string border = name + "Border";
  const std::string label = name + "Label";
  return {
      {border, "fill", ButtonGradient},
      {border, "strokeThickness", 0},
      {border, "cornerRadius", 8},
      {border, "shadowColor", AccentDeep},
      {border, "shadowRadius", shadow_radius},
      {border, "shadowOpacity", shadow_opacity},
      {border, "shadowOffset", QPointF(0, 4)},
      {label, "font.pixelSize", font_size},
      {label, "font.bold", true},
      {label, "color", White},
  };
}

// The badge's content: the shipped image, loaded, scaled to fit its square
// with its proportions kept (the image is square, so it fills it).
std::vector<Check> LogoImage(double side) {
  return {
      {"LogoImage", "status", 1},    // Image.Ready
      {"LogoImage", "fillMode", 1},  // Image.PreserveAspectFit
      {"LogoImage", "paintedWidth", side},
      {"LogoImage", "paintedHeight", side},
      {"LogoImage", "source",
       QUrl("qrc:/quarn/images/" +
            QString::fromUtf8(PageTexts::LogoImageFile.data(), PageTexts::LogoImageFile.size()))},
  };
}

// The layout tests share this reading and comparing of tables: ExpectTable goes through the rows,
// Read fetches what the page shows for a row, Same decides whether it matches, and Describe writes
// both values into the failure message. Read works on boxes in page coordinates, so rows about
// different parents can be compared directly.
class PageLayout : public TolvarTest::InstallerPageFixture {
 protected:
  // The element's box in the page, from positions alone.
  static QRectF Box(QQuickItem* page, QQuickItem* item) {
    // Adds up the positions of the item and its ancestors, stopping before the page itself. Scale
    // and translation are held apart from position, so an entry slide or a breathing badge does
    // not shift the result. A badge at (0, 0) inside a root at (28, 26) comes out at (28, 26),
    // even while the root is still drawn 10 lower.
    QPointF at(0, 0);
    for (QQuickItem* i = item; i && i != page; i = i->parentItem()) at += i->position();
    return QRectF(at, item->size());
  }

  // Returns a list of colours when the item has gradient stops and a single colour when it has
  // none. The stops take precedence, so an item painted with a gradient is never judged by its
  // plain colour property.
  static QVariant Paint(QQuickItem* item, bool fill) {
    const QVariantList stops = item->property(fill ? "fillStops" : "strokeStops").toList();
    if (stops.isEmpty()) return item->property(fill ? "color" : "strokeColor");
    QVariantList colors;
    for (const QVariant& stop : stops) colors.push_back(stop.toMap().value("color"));
    return colors;
  }

  QVariant Read(QQuickItem* page, const Check& check) {
    QQuickItem* item = Find(page, check.element.c_str());
    if (!item) return {};
    const QRectF box = Box(page, item);
    // A colon marks a relation between two elements: "gapRight:Heading" splits into the kind
    // gapRight and the other element Heading. Names without a colon go on to the box values and
    // then to the QML properties.
    const auto colon = check.what.find(':');
    if (colon != std::string::npos) {
      QQuickItem* other = Find(page, check.what.substr(colon + 1).c_str());
      if (!other) return {};
      const QRectF to = Box(page, other);
      const std::string kind = check.what.substr(0, colon);
      // Gaps run from this element to the other, so an overlap comes out negative. The same holds
      // for gapRight: on the welcome page the badge starts at 28 and is 72 wide, so its right edge
      // is 100, and a gap of 18 puts the heading's left edge at 118.
      if (kind == "gapBelow") return to.top() - box.bottom();
      if (kind == "gapRight") return to.left() - box.right();
      // Centring snaps to whole pixels: half a pixel off is centred.
      if (kind == "middleOf") {
        const double off = box.center().y() - to.center().y();
        // An offset of 0.5 is reported as 0 and passes, while 0.6 is returned unchanged and fails
        // against an expected 0, because Near allows less than 0.01.
        return std::abs(off) <= 0.5 ? 0.0 : off;
      }
      if (kind == "offsetIn") return box.topLeft() - to.topLeft();
      // Measures the padding of a control that grows with its caption, so the table need not hold
      // a width that depends on the font's glyphs.
      if (kind == "widthOver") return box.width() - to.width();
    }
    if (check.what == "size") return box.size();
    if (check.what == "at") return box.topLeft();
    // Insets count from the page's right and bottom edges, so these rows hold for whatever size
    // the window gives the page.
    if (check.what == "insetRight") return page->width() - box.right();
    if (check.what == "insetBottom") return page->height() - box.bottom();
    if (check.what == "fill") return Paint(item, true);
    if (check.what == "stroke") return Paint(item, false);
    // QQmlProperty resolves grouped names such as "font.pixelSize"; QObject::property would look
    // for a property with the dot in its name.
    return QQmlProperty::read(item, QString::fromStdString(check.what));
  }

  // The margin absorbs rounding where a value passed through a float, yet still shows a step of
  // 0.05 in an opacity or of one pixel in a length.
  static bool Near(double a, double b) { return std::abs(a - b) < 0.01; }

  // The expected value's type decides, and the value read is converted to it. This lets a table
  // give a whole number for a property that QML holds as a real.
  static bool Same(const QVariant& got, const QVariant& want) {
    if (want.metaType().id() == QMetaType::QColor) {
      const QColor a = got.value<QColor>();
      const QColor b = want.value<QColor>();
      // One unit per channel is allowed because colours given as fractions are rounded to bytes:
      // an alpha of 0.3 is 76.5 of 255 and may be read as 76 or 77. The convertibility test
      // refuses a value that is no colour at all, which would otherwise be compared by the
      // defaults of a failed conversion.
      return got.canConvert<QColor>() && std::abs(a.red() - b.red()) <= 1 &&
             std::abs(a.green() - b.green()) <= 1 && std::abs(a.blue() - b.blue()) <= 1 &&
             std::abs(a.alpha() - b.alpha()) <= 1;
    }
    if (want.metaType().id() == QMetaType::QVariantList) {
      const QVariantList a = got.toList();
      const QVariantList b = want.toList();
      // Must come before the loop, which indexes both lists by the first one's size. It also makes
      // a gradient with a missing or extra stop a mismatch.
      if (a.size() != b.size()) return false;
      for (qsizetype i = 0; i < a.size(); ++i)
        if (!Same(a[i], b[i])) return false;
      return true;
    }
    if (want.metaType().id() == QMetaType::QSizeF) {
      const QSizeF a = got.toSizeF();
      const QSizeF b = want.toSizeF();
      return Near(a.width(), b.width()) && Near(a.height(), b.height());
    }
    if (want.metaType().id() == QMetaType::QPointF) {
      const QPointF a = got.toPointF();
      const QPointF b = want.toPointF();
      return Near(a.x(), b.x()) && Near(a.y(), b.y());
    }
    // Only real and whole numbers are handled here. A bool has its own type and goes to the exact
    // comparison below.
    if (want.metaType().id() == QMetaType::Double || want.metaType().id() == QMetaType::Int)
      return Near(got.toDouble(), want.toDouble());
    return got == want;
  }

  // Follows the same type cases as Same, so a failure shows the parts that were compared, such as
  // a colour's four channels, and not an empty text for a type that has no plain string form.
  static std::string Describe(const QVariant& v) {
    if (v.metaType().id() == QMetaType::QColor) {
      const QColor c = v.value<QColor>();
      return "rgba(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
             std::to_string(c.blue()) + "," + std::to_string(c.alpha()) + ")";
    }
    if (v.metaType().id() == QMetaType::QVariantList) {
      std::string out = "[";
      for (const QVariant& e : v.toList()) out += Describe(e) + " ";
      return out + "]";
    }
    if (v.metaType().id() == QMetaType::QSizeF)
      return std::to_string(v.toSizeF().width()) + "x" + std::to_string(v.toSizeF().height());
    if (v.metaType().id() == QMetaType::QPointF)
      return "(" + std::to_string(v.toPointF().x()) + "," + std::to_string(v.toPointF().y()) + ")";
    return v.toString().toStdString();
  }

  // Uses EXPECT for each row, so one run lists every row that differs and not just the first.
  void ExpectTable(QQuickItem* page, const std::vector<Check>& table) {
    harness_.Grab();  // the layout is complete once the window has rendered
    for (const Check& check : table) {
      const QVariant got = Read(page, check);
      EXPECT_TRUE(Same(got, check.expected)) << check.element << " " << check.what << ": " << Describe(got)
                                             << ", expected " << Describe(check.expected);
    }
  }
};

// The spacing is checked twice on purpose: as the column's own property and as the gap that really
// results between the badge and the title, both 18. Either could be right while the other is
// wrong, for instance if an element had an extra margin.
TEST_F(PageLayout, Splash) {
  QQuickItem* page = harness_.Show(Page("SplashPage.qml"));
  ExpectTable(page, std::vector<Check>{
                        {"ContentRoot", "spacing", 18},
                        {"LogoBadge", "size", QSizeF(78, 78)},
                        {"LogoBadge", "gapBelow:TitleLabel", 18},
                        {"LogoBadgeBorder", "fill", BadgeBackground},
                        {"LogoBadgeBorder", "stroke", BadgeStroke},
                        {"LogoBadgeBorder", "strokeThickness", 1},
                        {"LogoBadgeBorder", "cornerRadius", 18},
                        {"LogoBadgeBorder", "shadowColor", AccentDeep},
                        {"LogoBadgeBorder", "shadowRadius", 24},
                        {"LogoBadgeBorder", "shadowOpacity", 0.5},
                        {"LogoBadgeBorder", "shadowOffset", QPointF(0, 6)},
                        {"LogoImage", "size", QSizeF(50, 50)},
                        {"LogoImage", "middleOf:LogoBadge", 0},
                    } + LogoImage(50) + std::vector<Check>{
                        {"TitleLabel", "font.pixelSize", 20},
                        {"TitleLabel", "font.bold", true},
                        {"TitleLabel", "font.family", PageFont},
                        {"TitleLabel", "color", White},
                        {"TitleLabel", "styledBackground", Rgb(0, 0, 0, 0)},
                        {"TitleLabel", "gapBelow:Dot1", 18},
                        {"Dot1", "size", QSizeF(9, 9)},
                        {"Dot1", "color", Accent},
                        {"Dot1", "gapRight:Dot2", 8},
                        {"Dot2", "gapRight:Dot3", 8},
                        {"Dot3", "size", QSizeF(9, 9)},
                    });
  // Everything is centred in the window.
  for (const char* name : {"ContentRoot", "LogoBadge", "TitleLabel", "Dot2"}) {
    QQuickItem* item = Find(page, name);
    ASSERT_NE(item, nullptr);
    EXPECT_NEAR(Box(page, item).center().x(), page->width() / 2, 0.5) << name;
  }
  // Vertically only the column as a whole is centred; its parts lie above and below the middle
  // line.
  QQuickItem* root = Find(page, "ContentRoot");
  ASSERT_NE(root, nullptr);
  EXPECT_NEAR(Box(page, root).center().y(), page->height() / 2, 0.5);
}

// Positions are fixed from the corners inwards: the badge from the top left, the Install button
// from the bottom right. The remaining elements are tied to these by gaps and shared centre lines,
// so text of a different height moves no fixed number.
TEST_F(PageLayout, Welcome) {
  QQuickItem* page = harness_.Show(Page("WelcomePage.qml"));
  ExpectTable(page, std::vector<Check>{
                        {"ContentRoot", "at", QPointF(28, 26)},
                        {"ContentRoot", "insetRight", 28},
                        {"ContentRoot", "insetBottom", 22},
                        {"LogoBadge", "at", QPointF(28, 26)},
                        {"LogoBadge", "size", QSizeF(72, 72)},
                        {"LogoBadge", "gapRight:Heading", 18},
                        {"LogoBadgeBorder", "fill", BadgeBackground},
                        {"LogoBadgeBorder", "stroke", BadgeStroke},
                        {"LogoBadgeBorder", "cornerRadius", 16},
                        {"LogoBadgeBorder", "shadowColor", AccentDeep},
                        {"LogoBadgeBorder", "shadowRadius", 22},
                        {"LogoBadgeBorder", "shadowOpacity", 0.45},
                        {"LogoBadgeBorder", "shadowOffset", QPointF(0, 6)},
                        {"LogoImage", "size", QSizeF(48, 48)},
                        {"LogoImage", "middleOf:LogoBadge", 0},
                        {"Heading", "middleOf:LogoBadge", 0},
                        {"TitleLabel", "font.pixelSize", 24},
                        {"TitleLabel", "font.bold", true},
                        {"TitleLabel", "color", White},
                        {"TitleLabel", "gapBelow:VersionLabel", 2},
                        {"VersionLabel", "font.pixelSize", 13},
                        {"VersionLabel", "color", Rgb(160, 160, 168)},
                        {"VersionLabel", "gapBelow:ProductLabel", 2},
                        {"ProductLabel", "text", Q(PageTexts::AppTitleText)},
                        {"ProductLabel", "font.pixelSize", 13},
                        {"ProductLabel", "color", Rgb(138, 138, 146)},
                        {"IntroLabel", "font.pixelSize", 13},
                        {"IntroLabel", "color", Rgb(194, 194, 202)},
                        {"IntroLabel", "font.family", PageFont},
                        {"IntroLabel", "gapBelow:Bullet1", 10},
                        {"Bullet1", "gapBelow:Bullet2", 7},
                        {"Bullet1Dot", "size", QSizeF(5, 5)},
                        {"Bullet1Dot", "color", Accent},
                        {"Bullet1Dot", "gapRight:Bullet1Label", 9},
                        {"Bullet1Dot", "middleOf:Bullet1Label", 0},
                        {"Bullet2Label", "font.pixelSize", 12},
                        {"Bullet2Label", "color", Rgb(138, 138, 146)},
                        {"FooterText", "font.pixelSize", 11},
                        {"FooterText", "color", Rgb(112, 112, 122)},
                        {"FooterText", "gapRight:FooterLink", 0},
                        {"FooterLink", "color", Accent},
                        {"FooterLink", "font.underline", true},
                        {"FooterLabel", "middleOf:InstallButton", 0},
                        {"InstallButton", "size", QSizeF(150, 42)},
                        {"InstallButton", "insetRight", 28},
                        {"InstallButton", "insetBottom", 22},
                        {"InstallButtonLabel", "middleOf:InstallButton", 0},
                    } + GradientButton("InstallButton", 16, 0.5, 14) + LogoImage(48));
  // The body sits in the middle of the room between the heading (16 below
  // it) and the footer.
  QQuickItem* body = Find(page, "Body");
  QQuickItem* badge = Find(page, "LogoBadge");
  QQuickItem* button = Find(page, "InstallButton");
  ASSERT_TRUE(body && badge && button);
  // The room for the body starts 16 below the badge, at 26 + 72 + 16 = 114, and ends at the
  // button's top edge, which is 22 + 42 = 64 above the page's bottom. The body's centre must be
  // the mean of those two heights, within half a pixel.
  EXPECT_NEAR(Box(page, body).center().y(), (Box(page, badge).bottom() + 16 + Box(page, button).top()) / 2,
              0.5);
}

TEST_F(PageLayout, Installation) {
  QQuickItem* page = harness_.Show(Page("InstallationPage.qml"));
  // The page's QML file creates the controller, so the test reaches it through the page's
  // property. The cast gives null if the property is missing or holds another type, which the next
  // line stops on.
  auto* controller = qobject_cast<InstallationController*>(page->property("controller").value<QObject*>());
  ASSERT_NE(controller, nullptr);
  // Progress is put into the model directly, so the phase, byte and percent labels have text to
  // lay out without a download: 4 of 10 MiB, a fraction of 0.4.
  controller->Model().OnProgress(UpdateProgress{.Phase = std::string(TolvarExpress::Engine::DownloadPhase),
                                                .Item = "quarn",
                                                .BytesReceived = 4 * 1024 * 1024,
                                                .TotalBytes = 10 * 1024 * 1024,
                                                .Fraction = 0.4});
  controller->Model().SetSpeedText(InstallationPageModel::FormatRate(2.5 * 1024 * 1024));
  // Whatever the model sends through the page's PostToUi is queued, so the event loop has to turn
  // once before the labels can show it.
  QCoreApplication::processEvents();
  // The track's width is what remains of 544 after the gap of 16 and the percent label's 46, which
  // is 482. The fill has the same box although the progress is 0.4: it is shortened by a scale,
  // which Box leaves out, so its layout width stays that of the full track.
  ExpectTable(page, LogoImage(48) + std::vector<Check>{
                        {"ContentRoot", "at", QPointF(28, 26)},
                        {"ContentRoot", "insetRight", 28},
                        {"ContentRoot", "insetBottom", 24},
                        {"LogoBadge", "at", QPointF(28, 26)},
                        {"LogoBadge", "size", QSizeF(72, 72)},
                        {"LogoBadge", "gapRight:Heading", 18},
                        {"LogoBadgeBorder", "fill", BadgeBackground},
                        {"LogoBadgeBorder", "stroke", BadgeStroke},
                        {"LogoBadgeBorder", "cornerRadius", 16},
                        {"LogoBadgeBorder", "shadowRadius", 22},
                        {"LogoBadgeBorder", "shadowOpacity", 0.45},
                        {"LogoImage", "size", QSizeF(48, 48)},
                        {"LogoImage", "middleOf:LogoBadge", 0},
                        {"Heading", "middleOf:LogoBadge", 0},
                        {"TitleLabel", "font.pixelSize", 20},
                        {"TitleLabel", "font.bold", true},
                        {"TitleLabel", "color", White},
                        {"TitleLabel", "font.family", PageFont},
                        {"TitleLabel", "gapBelow:PhaseLabel", 4},
                        {"PulseDot", "size", QSizeF(7, 7)},
                        {"PulseDot", "color", Accent},
                        {"PulseDot", "gapRight:PhaseLabel", 8},
                        {"PulseDot", "middleOf:PhaseLabel", 0},
                        {"PhaseLabel", "font.pixelSize", 13},
                        {"PhaseLabel", "color", Rgb(182, 169, 255)},
                        // The line: its own hairline over the box view style's background.
                        {"Divider", "size", QSizeF(544, 1)},
                        {"Divider", "color", Rgb(200, 200, 200)},
                        {"DividerLine", "color", Hairline},
                        {"Divider", "gapBelow:PercentLabel", 12},
                        {"ProgressTrack", "fill", Rgb(255, 255, 255, 31)},
                        {"ProgressTrack", "strokeThickness", 0},
                        {"ProgressTrack", "cornerRadius", 4},
                        {"ProgressTrack", "gapRight:PercentLabel", 16},
                        {"ProgressTrack", "middleOf:PercentLabel", 0},
                        {"ProgressTrack", "size", QSizeF(544 - 16 - 46, 8)},
                        {"ProgressFill", "size", QSizeF(544 - 16 - 46, 8)},
                        {"ProgressFill", "fill", Stops({Accent, AccentDeep})},
                        {"ProgressFill", "cornerRadius", 4},
                        {"ProgressSweep", "size", QSizeF(90, 8)},
                        {"ProgressSweep", "fill",
                         Stops({Rgb(255, 255, 255, 0), Rgb(255, 255, 255, 77), Rgb(255, 255, 255, 0)})},
                        {"PercentLabel", "insetRight", 28},
                        {"PercentLabel", "width", 46},
                        {"PercentLabel", "font.pixelSize", 14},
                        {"PercentLabel", "font.bold", true},
                        {"PercentLabel", "color", Rgb(242, 240, 255)},
                        {"PercentLabel", "horizontalAlignment", int(Qt::AlignRight)},
                        {"PercentLabel", "gapBelow:ByteRow", 10},
                        {"ByteRow", "insetBottom", 24},
                        {"BytesLabel", "font.pixelSize", 11},
                        {"BytesLabel", "font.family", DetailFont},
                        {"BytesLabel", "color", Rgb(138, 138, 146)},
                        {"BytesLabel", "elide", int(Qt::ElideRight)},
                        {"BytesLabel", "gapRight:RateLabel", 0},
                        {"RateLabel", "font.pixelSize", 11},
                        {"RateLabel", "font.family", DetailFont},
                        {"RateLabel", "color", Rgb(112, 112, 122)},
                    });
}

TEST_F(PageLayout, Error) {
  // The message arrives as a navigation parameter, the way the error page gets it from a caller.
  // It is short, so the message box is sized by the page and not by its text.
  QQuickItem* page = harness_.Show(Page("ErrorPage.qml"), {{Q(ErrorMessageParameter), "It failed."}});
  // Both buttons are as wide as their caption plus a fixed amount, 36 for copying and 52 for
  // closing, so the rows give the difference in widths. CloseButton's distance from the right and
  // bottom edges then fixes the whole button row.
  ExpectTable(page, std::vector<Check>{
                        {"ErrorCard", "at", QPointF(28, 24)},
                        {"ErrorCard", "insetRight", 28},
                        {"ErrorCard", "insetBottom", 22},
                        {"ErrorIcon", "at", QPointF(28, 24)},
                        {"ErrorIcon", "size", QSizeF(46, 46)},
                        {"ErrorIcon", "fill", Rgb(229, 62, 62, 51)},
                        {"ErrorIcon", "stroke", Rgb(229, 62, 62, 128)},
                        {"ErrorIcon", "strokeThickness", 1},
                        {"ErrorIcon", "cornerRadius", 12},
                        {"ErrorIcon", "shadowColor", Rgb(229, 62, 62)},
                        {"ErrorIcon", "shadowRadius", 18},
                        {"ErrorIcon", "shadowOpacity", 0.45},
                        {"ErrorIcon", "shadowOffset", QPointF(0, 4)},
                        {"ErrorIcon", "gapRight:Heading", 16},
                        {"ErrorIcon", "gapBelow:MessageBox", 14},
                        {"ErrorIconGlyph", "font.pixelSize", 24},
                        {"ErrorIconGlyph", "font.bold", true},
                        {"ErrorIconGlyph", "color", Rgb(255, 133, 133)},
                        {"Heading", "middleOf:ErrorIcon", 0},
                        {"ErrorTitle", "font.pixelSize", 19},
                        {"ErrorTitle", "font.bold", true},
                        {"ErrorTitle", "color", White},
                        {"ErrorTitle", "gapBelow:ErrorSubtitle", 2},
                        {"ErrorSubtitle", "font.pixelSize", 13},
                        {"ErrorSubtitle", "color", Rgb(160, 160, 168)},
                        {"ErrorSubtitle", "font.family", PageFont},
                        {"MessageBox", "fill", Rgb(22, 22, 26)},
                        {"MessageBox", "stroke", Hairline},
                        {"MessageBox", "strokeThickness", 1},
                        {"MessageBox", "cornerRadius", 10},
                        {"MessageBox", "gapBelow:CopyButton", 14},
                        {"MessageScroller", "offsetIn:MessageBox", QPointF(12, 12)},
                        {"ErrorMessage", "font.pixelSize", 11},
                        {"ErrorMessage", "font.family", DetailFont},
                        {"ErrorMessage", "color", Rgb(200, 200, 206)},
                        {"ErrorMessage", "wrapMode", 1},  // at word boundaries
                        {"CopyButton", "fill", Rgb(38, 38, 43)},
                        {"CopyButton", "stroke", Hairline},
                        {"CopyButton", "strokeThickness", 1},
                        {"CopyButton", "cornerRadius", 8},
                        {"CopyButton", "height", 40},
                        {"CopyButton", "widthOver:CopyButtonLabel", 36},
                        {"CopyButton", "gapRight:CloseButton", 10},
                        {"CopyButtonLabel", "font.pixelSize", 13},
                        {"CopyButtonLabel", "color", Rgb(208, 208, 214)},
                        {"CopyButtonLabel", "middleOf:CopyButton", 0},
                        {"CloseButton", "height", 40},
                        {"CloseButton", "widthOver:CloseButtonLabel", 52},
                        {"CloseButton", "insetRight", 28},
                        {"CloseButton", "insetBottom", 22},
                    } + GradientButton("CloseButton", 14, 0.45, 13));
}

// The motion of the pages on the stepped clock. Times count from the moment
// the page was shown; an animation begins at the clock step after the one
// that started it, so each step of a chain may be one step (16 ms) late.
class PageTiming : public TolvarTest::InstallerPageFixture {
 protected:
  // One clock step, and so the finest time a trace can tell apart. With steps of 16 ms, Slack
  // below comes to 48 ms, and the period checks allow Step + 1, or 17 ms.
  static constexpr long long Step = SteppedAnimationClock::StepMs;
  // Lateness allowed at the end of a chain of a few steps.
  static constexpr long long Slack = 3 * Step;

  // A value and the moment it was read, in clock milliseconds since the page was shown.
  struct Sample {
    long long at;
    double value;
  };

  QQuickItem* Show(const char* file, const QVariantMap& parameters = {}) {
    QQuickItem* page = harness_.Show(Page(file), parameters);
    // Taken after the page is up, so Now() starts again at zero with each page, also when one test
    // shows several in a loop.
    shown_ = harness_.Clock().Now();
    return page;
  }
  long long Now() { return harness_.Clock().Now() - shown_; }
  // The target is a moment since the page was shown, not a length of time. If it has passed
  // already, nothing happens, because the clock only goes forward.
  void AdvanceTo(long long at_ms) {
    if (at_ms > Now()) harness_.Clock().Advance(at_ms - Now());
  }

  // `read` at every clock step from now until `until_ms`.
  std::vector<Sample> Trace(long long until_ms, const std::function<double()>& read) {
    // The first sample is read before the clock moves, so the starting value is part of the trace.
    // The last one may lie up to a step past the limit: from 0 to 100, the samples are at 0, 16
    // and so on up to 112.
    std::vector<Sample> samples{{Now(), read()}};
    while (Now() < until_ms) {
      harness_.Clock().Advance(Step);
      samples.push_back({Now(), read()});
    }
    return samples;
  }

  // The first moment the value meets `test`; -1 when it never does.
  static long long FirstWhen(const std::vector<Sample>& trace, const std::function<bool(double)>& test) {
    for (const Sample& s : trace)
      if (test(s.value)) return s.at;
    // Every caller first checks the result against a positive lower bound, so a value that was
    // never reached fails there.
    return -1;
  }

  // The moments of the loop's peaks: samples above both neighbours (or level
  // with one on the plateau's first step) and near the highest value.
  static std::vector<long long> Peaks(const std::vector<Sample>& trace) {
    // The range is found first, because the loop below needs it to tell a real peak from a small
    // ripple lower down.
    double top = -1e9;
    double bottom = 1e9;
    for (const Sample& s : trace) {
      top = std::max(top, s.value);
      bottom = std::min(bottom, s.value);
    }
    std::vector<long long> peaks;
    // The first and last samples are left out, as each lacks a neighbour. The bound is written as
    // i + 1 so that an empty trace does not wrap around below zero.
    for (size_t i = 1; i + 1 < trace.size(); ++i) {
      const double v = trace[i].value;
      // Strictly above the left neighbour but only level with the right one, so a flat top counts
      // once, at its first sample, and a value that was level from the start does not count at
      // all. The sample must also lie in the top tenth of the range: for a dot between 0.55 and
      // 1.0, that means above 0.955.
      if (v > trace[i - 1].value && v >= trace[i + 1].value && v > top - (top - bottom) * 0.1)
        peaks.push_back(trace[i].at);
    }
    return peaks;
  }

  static double Max(const std::vector<Sample>& trace) {
    double top = -1e9;
    for (const Sample& s : trace) top = std::max(top, s.value);
    return top;
  }
  static double Min(const std::vector<Sample>& trace) {
    double bottom = 1e9;
    for (const Sample& s : trace) bottom = std::min(bottom, s.value);
    return bottom;
  }

  // A loop from `start_ms` for two periods and a bit: its lowest and highest
  // value and the time between two peaks.
  void ExpectLoop(const std::string& name, const std::vector<Sample>& trace, double low, double peak,
                  long long period_ms) {
    // The trace must not reach back into an earlier animation, since its lowest value is checked
    // too. The margin of 0.005 allows for samples that fall just beside the true turning point.
    EXPECT_NEAR(Min(trace), low, 0.005) << name << " low";
    EXPECT_NEAR(Max(trace), peak, 0.005) << name << " peak";
    const auto peaks = Peaks(trace);
    // The period is the distance between two peaks, so the check stops here before reading a
    // second one that does not exist.
    ASSERT_GE(peaks.size(), 2u) << name;
    // Each peak is seen only at a clock step, so the measured distance can be off by about one
    // step either way.
    EXPECT_NEAR(static_cast<double>(peaks[1] - peaks[0]), static_cast<double>(period_ms), Step + 1)
        << name << " period";
  }

  // Sends the window a pointer event at the element's centre.
  void Pointer(QEvent::Type type, QQuickItem* item, Qt::MouseButton button = Qt::NoButton) {
    // mapToScene includes the item's current scale and translation, so the event lands where the
    // element is drawn at this moment.
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QPointF outside(-50, -50);
    // A move with the right button is this helper's sign for leaving: the pointer goes to (-50,
    // -50), outside the window. The other overload takes the button out again, so no right button
    // is ever sent.
    Pointer(type, type == QEvent::MouseMove && button == Qt::RightButton ? outside : at, button);
  }
  // Sends the window a pointer event at a point of the scene.
  void Pointer(QEvent::Type type, QPointF where, Qt::MouseButton button = Qt::NoButton) {
    // Only a press reports a held button. For a release, the button that caused it is given but is
    // no longer among those held, which is how Qt describes a real click.
    QMouseEvent event(
        type, where, where, harness_.Window().mapToGlobal(where),
        button == Qt::RightButton ? Qt::NoButton : button,
        type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::MouseButtons(Qt::NoButton),
        Qt::NoModifier);
    // sendEvent returns after the handlers have run, so a test may check their direct effect on
    // the next line; animations still need the clock to advance.
    QGuiApplication::sendEvent(&harness_.Window(), &event);
  }

  long long shown_ = 0;
  // Handed to the fake bootstrapper by the alert test, which expects it to be still empty at the
  // end as a sign that the bootstrapper was not used.
  Tolvar::FakeBootstrapper::Steps fake_steps_;
};

// Each page's entry: the content waits, then fades in while it slides up 10
// to its place.
TEST_F(PageTiming, EntryStartsAndEndsOnEachPagesClock) {
  struct Case {
    const char* file;
    const char* root;
    long long delay_ms;
    long long length_ms;
  };
  // Each case gives the wait before the entry and the length of the fade. For the splash page that
  // makes a start between 40 and 88 ms and an end between 300 and 348 ms; the other three start
  // between 60 and 108 and end between 340 and 388.
  for (const Case& c :
       {Case{"SplashPage.qml", "ContentRoot", 40, 260}, Case{"WelcomePage.qml", "ContentRoot", 60, 280},
        Case{"InstallationPage.qml", "ContentRoot", 60, 280}, Case{"ErrorPage.qml", "ErrorCard", 60, 280}}) {
    SCOPED_TRACE(c.file);
    QQuickItem* root = Find(Show(c.file), c.root);
    ASSERT_NE(root, nullptr);
    // Read before the clock has moved: the content must already be invisible and 10 low, or it
    // would flash in its final place before the entry begins.
    EXPECT_EQ(root->opacity(), 0);
    EXPECT_EQ(Transform(root).TranslationY(), 10);
    // Runs two slacks past the planned end, so that a late end is still recorded and reported with
    // its time, not as never reached.
    const auto opacity = Trace(c.delay_ms + c.length_ms + 2 * Slack, [&] { return root->opacity(); });
    const long long start = FirstWhen(opacity, [](double v) { return v > 0; });
    const long long end = FirstWhen(opacity, [](double v) { return v >= 1; });
    EXPECT_GE(start, c.delay_ms);
    EXPECT_LE(start, c.delay_ms + Slack);
    EXPECT_GE(end, c.delay_ms + c.length_ms);
    EXPECT_LE(end, c.delay_ms + c.length_ms + Slack);
    // Exactly zero and not merely close, since a remaining fraction would leave the page's text
    // between pixels.
    EXPECT_EQ(Transform(root).TranslationY(), 0);
  }
}

// The figures: the badge's glow and the wave of dots, each dot 170 ms behind
// the one before, at full size until its own loop starts.
TEST_F(PageTiming, SplashGlowAndDotWave) {
  QQuickItem* page = Show("SplashPage.qml");
  QQuickItem* badge = Find(page, "LogoBadge");
  QQuickItem* dots[3] = {Find(page, "Dot1"), Find(page, "Dot2"), Find(page, "Dot3")};
  ASSERT_TRUE(badge && dots[0] && dots[1] && dots[2]);
  // The loops begin when the entry has ended, at 300 ms.
  const long long loops_at = 40 + 260;
  std::vector<Sample> glow;
  std::vector<Sample> scale[3];
  std::vector<Sample> opacity[3];
  // One run fills all seven series, because the clock cannot be turned back to trace them one
  // after another. The returned 0.0 only satisfies Trace, whose own samples are not used here.
  Trace(loops_at + 2 * 2400 + Slack, [&] {
    glow.push_back({Now(), Transform(badge).Scale()});
    for (int i = 0; i < 3; ++i) {
      scale[i].push_back({Now(), Transform(dots[i]).Scale()});
      opacity[i].push_back({Now(), dots[i]->opacity()});
    }
    return 0.0;
  });
  ExpectLoop("glow", glow, 1.0, 1.04, 2400);
  long long first_peak[3];
  for (int i = 0; i < 3; ++i) {
    const std::string name = "dot " + std::to_string(i + 1);
    ExpectLoop(name + " scale", scale[i], 0.55, 1.0, 1050);
    ExpectLoop(name + " opacity", opacity[i], 0.3, 1.0, 1050);
    // The dot's full size before its loop does not count as a peak, as Peaks needs a rise. The
    // first one found is therefore the top of the dot's first cycle.
    first_peak[i] = Peaks(scale[i]).at(0);
  }
  // A cycle runs from small to full and back, so the first top comes half a period in: 300 + 525 =
  // 825 ms, give or take 48.
  EXPECT_NEAR(first_peak[0], loops_at + 1050 / 2, Slack);
  EXPECT_NEAR(first_peak[1] - first_peak[0], 170, Step + 1);
  // The third dot is two delays behind the first, 340 ms, and is allowed two steps of lateness,
  // one for each delay.
  EXPECT_NEAR(first_peak[2] - first_peak[0], 2 * 170, 2 * Step + 1);
}

// The badge drops to 0.9 when the slide has ended, grows back, then glows.
TEST_F(PageTiming, WelcomeBadgeDropsGrowsBackAndGlows) {
  QQuickItem* badge = Find(Show("WelcomePage.qml"), "LogoBadge");
  ASSERT_NE(badge, nullptr);
  const long long slid = 60 + 280;
  // Ends just before the slide does, at the last step that surely lies ahead of the drop. A
  // smallest value of exactly 1.0 shows that the drop has not begun early.
  const auto entry = Trace(slid - Step, [&] { return Transform(badge).Scale(); });
  EXPECT_EQ(Min(entry), 1.0) << "the badge keeps its size while the content slides in";
  // Carries on from the previous trace's end and covers the drop and the growth back, up to 648
  // ms.
  const auto drop = Trace(slid + 260 + Slack, [&] { return Transform(badge).Scale(); });
  EXPECT_NEAR(Min(drop), 0.9, 0.01);
  // Starts only after the badge has grown back. Were the drop to 0.9 still in this trace, the
  // lowest value would not be the glow's 1.0.
  const auto glow = Trace(Now() + 2 * 2600 + Slack, [&] { return Transform(badge).Scale(); });
  ExpectLoop("glow", glow, 1.0, 1.03, 2600);
  // The glow begins at 340 + 260 = 600 ms and tops out half a period later, at 1900. Twice the
  // usual slack is allowed because the slide, the drop and the growth each may add lateness before
  // it.
  EXPECT_NEAR(Peaks(glow).at(0), slid + 260 + 2600 / 2, 2 * Slack);
}

// The installation page's two loops and its sweep, which jumps back before the
// track's start every cycle.
TEST_F(PageTiming, InstallationLoopsAndSweep) {
  QQuickItem* page = Show("InstallationPage.qml");
  QQuickItem* badge = Find(page, "LogoBadge");
  QQuickItem* dot = Find(page, "PulseDot");
  QQuickItem* sweep = Find(page, "ProgressSweep");
  QQuickItem* track = Find(page, "ProgressTrack");
  ASSERT_TRUE(badge && dot && sweep && track);
  EXPECT_NEAR(sweep->opacity(), 0.9, 1e-9);
  std::vector<Sample> glow, pulse_scale, pulse_opacity, sweep_x;
  // Skips the entry, so the badge's trace holds only its glow.
  AdvanceTo(60 + 280 + Slack);
  // Records all four series in a single run for the same clock. Two glow periods, 4800 ms, also
  // hold at least two restarts of the 1500 ms sweep.
  Trace(Now() + 2 * 2400 + Slack, [&] {
    glow.push_back({Now(), Transform(badge).Scale()});
    pulse_scale.push_back({Now(), Transform(dot).Scale()});
    pulse_opacity.push_back({Now(), dot->opacity()});
    sweep_x.push_back({Now(), Transform(sweep).TranslationX()});
    return 0.0;
  });
  ExpectLoop("glow", glow, 1.0, 1.035, 2400);
  ExpectLoop("pulse scale", pulse_scale, 0.8, 1.0, 1300);
  ExpectLoop("pulse opacity", pulse_opacity, 0.35, 1.0, 1300);
  std::vector<long long> jumps;
  // The sweep moves right, so a fall of more than 100 between two samples can only be its return
  // to the start. The real fall is much larger, about the track's 482 plus the sweep's 90.
  for (size_t i = 1; i < sweep_x.size(); ++i)
    if (sweep_x[i].value < sweep_x[i - 1].value - 100) jumps.push_back(sweep_x[i].at);
  ASSERT_GE(jumps.size(), 2u);
  EXPECT_NEAR(jumps[1] - jumps[0], 1500, Step + 1);
  // The sweep is 90 wide, so at -90 it lies wholly to the left of the track, and at the track's
  // width it has wholly left it on the right.
  EXPECT_NEAR(Min(sweep_x), -90, 1);
  // The margin is wider than at the start, because the last sample before the jump can lie a
  // little short of the end.
  EXPECT_NEAR(Max(sweep_x), track->width(), 5);
}

// The fill follows the progress, clamped, in 240 ms; the first full progress
// stops the sweep and fades it out in 200 ms, for good.
TEST_F(PageTiming, InstallationFillAndSweepEnd) {
  QQuickItem* page = Show("InstallationPage.qml");
  auto* controller = qobject_cast<InstallationController*>(page->property("controller").value<QObject*>());
  QQuickItem* fill = Find(page, "ProgressFill");
  QQuickItem* sweep = Find(page, "ProgressSweep");
  ASSERT_TRUE(controller && fill && sweep);
  // Well past the entry, so only the fill and the sweep are in motion.
  AdvanceTo(500);
  struct Case {
    double progress;
    double shown;
  };
  // The label is not clamped (130% for 1.3); the bar is.
  for (const Case& c : {Case{0.4, 0.4}, Case{-0.5, 0.0}, Case{1.3, 1.0}, Case{0.7, 0.7}, Case{1.0, 1.0}}) {
    SCOPED_TRACE(c.progress);
    const long long at = Now();
    // Each case starts from where the one before it ended, so the bar is tested growing and
    // shrinking; the value is kept for the failure message.
    const double from = Transform(fill).ScaleX();
    controller->Model().SetTotalProgress(c.progress);
    std::vector<Sample> faded;
    // The sweep's opacity is recorded in the same run as the bar's scale, since both react to the
    // same change of progress.
    const auto trace = Trace(at + 240 + Slack, [&] {
      faded.push_back({Now(), sweep->opacity()});
      return Transform(fill).ScaleX();
    });
    // Asks for the end value itself, within 1e-9, so the time found is when the movement ended and
    // not when it came near.
    const long long reached = FirstWhen(trace, [&](double v) { return std::abs(v - c.shown) < 1e-9; });
    // The window reaches from 224 to 288 ms after the change: one step early at most, and three
    // steps late.
    EXPECT_GE(reached, at + 240 - Step) << "from " << from;
    EXPECT_LE(reached, at + 240 + Slack);
    // 1.3 is the first value in the list that reaches full progress, so the sweep ends in this
    // case. When 1.0 follows at the end of the list, the sweep is long gone. The two numbers come
    // from the same literal, so comparing them exactly is sound.
    if (c.progress == 1.3) {
      // The first full progress: the sweep stops where it is and fades out.
      EXPECT_FALSE(AnimationExtensions::IsRunning(sweep, ProgressSweepHandle));
      const long long gone = FirstWhen(faded, [](double v) { return v == 0; });
      EXPECT_GE(gone, at + 200);
      EXPECT_LE(gone, at + 200 + Slack);
    }
  }
  EXPECT_EQ(controller->ProgressPercentText(), "100%");
  QQuickItem* track = Find(page, "ProgressTrack");
  // Compares the right edges as drawn. mapToScene applies the fill's scale, which the box used in
  // the layout table leaves out.
  EXPECT_NEAR(fill->mapToScene(QPointF(fill->width(), 0)).x(),
              track->mapToScene(QPointF(track->width(), 0)).x(), 0.5)
      << "the bar is full at 100%";
  // Going back below full must not revive the sweep. The second that follows is longer than both
  // the fill's 240 ms and the fade's 200 ms, so a restart would have shown.
  controller->Model().SetTotalProgress(0.5);
  AdvanceTo(Now() + 1000);
  EXPECT_FALSE(AnimationExtensions::IsRunning(sweep, ProgressSweepHandle)) << "the sweep never starts again";
  EXPECT_EQ(sweep->opacity(), 0);
}

TEST_F(PageTiming, ErrorIconBreathes) {
  QQuickItem* icon = Find(Show("ErrorPage.qml"), "ErrorIcon");
  ASSERT_NE(icon, nullptr);
  AdvanceTo(60 + 280 + Slack);
  // The trace may begin anywhere in the loop: two periods and a bit, 3848 ms, hold the lowest
  // point and two peaks from any starting point.
  const auto scale = Trace(Now() + 2 * 1900 + Slack, [&] { return Transform(icon).Scale(); });
  ExpectLoop("icon", scale, 1.0, 1.06, 1900);
}

// Hover grows a control over 130 ms and leaving shrinks it back; a press on
// the copy control dips it to 0.96 in 80 ms and back in 100 ms.
TEST_F(PageTiming, HoverAndPressFeedback) {
  struct Case {
    const char* file;
    const char* control;
    double hover_scale;
  };
  for (const Case& c :
       {Case{"WelcomePage.qml", "InstallButton", 1.035}, Case{"ErrorPage.qml", "CloseButton", 1.04}}) {
    SCOPED_TRACE(c.control);
    QQuickItem* control = Find(Show(c.file), c.control);
    ASSERT_NE(control, nullptr);
    // Far enough in for the entry to be over on both pages, so the control stands still at its
    // final place when the pointer arrives.
    AdvanceTo(1000);
    long long at = Now();
    Pointer(QEvent::MouseMove, control);
    auto trace = Trace(at + 130 + Slack, [&] { return Transform(control).Scale(); });
    // The scale is compared with the exact end value, so the moment found marks the full 130 ms of
    // growth.
    long long reached = FirstWhen(trace, [&](double v) { return std::abs(v - c.hover_scale) < 1e-9; });
    EXPECT_GE(reached, at + 130);
    EXPECT_LE(reached, at + 130 + Slack);
    at = Now();
    Pointer(QEvent::MouseMove, control, Qt::RightButton);  // away from it
    trace = Trace(at + 130 + Slack, [&] { return Transform(control).Scale(); });
    // Leaving is timed like entering, and the control must come back to exactly its own size.
    reached = FirstWhen(trace, [&](double v) { return std::abs(v - 1.0) < 1e-9; });
    EXPECT_GE(reached, at + 130);
    EXPECT_LE(reached, at + 130 + Slack);
  }

  QQuickItem* page = Show("ErrorPage.qml");
  QQuickItem* copy = Find(page, "CopyButton");
  ASSERT_NE(copy, nullptr);
  AdvanceTo(1000);
  const long long at = Now();
  // Press and release are sent with no clock step between them. The full dip must still play,
  // although the button is held for no time at all.
  Pointer(QEvent::MouseButtonPress, copy, Qt::LeftButton);
  Pointer(QEvent::MouseButtonRelease, copy, Qt::LeftButton);
  const auto trace = Trace(at + 80 + 100 + Slack, [&] { return Transform(copy).Scale(); });
  // The trace must contain the bottom of the dip as a sample of exactly 0.96, no sooner than 80 ms
  // after the click.
  const long long down = FirstWhen(trace, [](double v) { return std::abs(v - 0.96) < 1e-9; });
  EXPECT_GE(down, at + 80);
  EXPECT_LE(down, at + 80 + Slack);
  // The last sample lies 48 ms or more after the planned 180 ms, so the control must be back at
  // exactly full size.
  EXPECT_EQ(trace.back().value, 1.0);
  // The click did more than animate: the caption has changed, which shows that the copy action
  // ran.
  EXPECT_EQ(TextOf(page, "CopyButtonLabel"), Q(PageTexts::CopiedText));
}

// The information alert is modal: while it shows, real pointer events on the
// Install control (a press and release, a hover) reach nothing under it;
// once dismissed, the control reacts again.
TEST_F(PageTiming, WelcomeInformationAlertIsModal) {
  // The session is resolved, so an Install that got through would not fetch.
  Tolvar::TolvarSession::SetCurrent(std::make_shared<Tolvar::FakeBootstrapper>(
      fake_steps_, TolvarExpress::Engine::BootstrapOutcome::UpToDate));
  QQuickItem* page = Show("WelcomePage.qml");
  QQuickItem* badge = Find(page, "LogoBadge");
  QQuickItem* install = Find(page, "InstallButton");
  QQuickItem* link = Find(page, "FooterLink");
  QQuickItem* alert = Find(page, "InfoAlert");
  QQuickItem* dismiss = Find(page, "InfoAlertDismiss");
  ASSERT_TRUE(badge && install && link && alert && dismiss);
  // By now the entry, the badge's drop and its growth back have passed, about 600 ms in all, and
  // the glow is running.
  AdvanceTo(1000);
  // The glow serves as a detector. The Install action stops it before anything else, so a glow
  // that still runs later shows that no press got through.
  ASSERT_TRUE(AnimationExtensions::IsRunning(badge, GlowBreatheHandle));

  // The footer link opens the alert within the click itself, so its visibility can be checked
  // without advancing the clock.
  Pointer(QEvent::MouseButtonPress, link, Qt::LeftButton);
  Pointer(QEvent::MouseButtonRelease, link, Qt::LeftButton);
  ASSERT_TRUE(alert->isVisible());
  harness_.CaptureAt(Now(), "page-welcome-alert");
  // The part of Install the alert's card leaves uncovered, under the dimming.
  const QPointF uncovered = install->mapToScene(QPointF(install->width() - 4, install->height() - 4));
  // The chosen point must lie on the dimming and not on the card. A card that covered it would
  // block the pointer by itself, and the test would say nothing about the area around it.
  QQuickItem* card = Find(page, "InfoAlertCard");
  ASSERT_NE(card, nullptr);
  ASSERT_FALSE(card->contains(card->mapFromScene(uncovered)))
      << "the point is under the card, not only the dimming";
  Pointer(QEvent::MouseMove, uncovered);
  // As long as a hover needs to finish growing the control, with slack, so a growth under the
  // alert would be complete and visible.
  AdvanceTo(Now() + 130 + Slack);
  EXPECT_EQ(Transform(install).Scale(), 1.0) << "Install grew under the alert";
  Pointer(QEvent::MouseButtonPress, uncovered, Qt::LeftButton);
  Pointer(QEvent::MouseButtonRelease, uncovered, Qt::LeftButton);
  // Leaves time for a press to play out and for its action to go on, so that the three checks
  // below would notice one.
  AdvanceTo(Now() + 400);
  EXPECT_TRUE(AnimationExtensions::IsRunning(badge, GlowBreatheHandle)) << "Install began under the alert";
  EXPECT_EQ(Transform(install).Scale(), 1.0) << "Install was pressed under the alert";
  // Nothing was asked of the bootstrapper in the session, so no installation step began behind the
  // alert.
  EXPECT_TRUE(fake_steps_.empty());

  Pointer(QEvent::MouseButtonPress, dismiss, Qt::LeftButton);
  Pointer(QEvent::MouseButtonRelease, dismiss, Qt::LeftButton);
  EXPECT_FALSE(alert->isVisible());
  Pointer(QEvent::MouseMove, uncovered + QPointF(-1, 0));
  AdvanceTo(Now() + 130 + Slack);
  // The same hover that had no effect before now reaches the full 1.035. This also proves that the
  // point chosen above really lies on the Install control, without which the earlier checks would
  // pass for the wrong reason.
  EXPECT_NEAR(Transform(install).Scale(), 1.035, 1e-9) << "Install reacts again once the alert is gone";
  // The session is shared by the whole process; left set, the next test would find a release
  // already resolved.
  Tolvar::TolvarSession::SetCurrent(nullptr);
}

// The welcome page's resolve waits for the network off the UI thread: with a
// host that holds its answer, the page goes on drawing (its glow loop starts
// and advances) until the answer comes; then the release is in the session
// when the page moves on to the installation page.
TEST_F(PageTiming, WelcomeKeepsDrawingWhileTheHostHoldsItsAnswer) {
  // Shared with the resolve, which runs on a thread of its own.
  struct Host {
    // Atomics, because the resolve's thread writes asked and answered_unreleased while the test
    // reads them, and the test writes release while that thread polls it.
    std::atomic<bool> asked{false};
    std::atomic<bool> release{false};
    std::atomic<bool> answered_unreleased{false};
  };
  // Shared and captured by value, because the resolve runs on a detached thread that nobody joins
  // and that may still be using it when this function returns.
  auto host = std::make_shared<Host>();
  auto steps = std::make_shared<Tolvar::FakeBootstrapper::Steps>();
  auto release =
      std::make_shared<Tolvar::FakeBootstrapper>(*steps, TolvarExpress::Engine::BootstrapOutcome::UpToDate);
  // The page asks the host only when the session holds no release, so the session must be empty
  // first.
  Tolvar::TolvarSession::SetCurrent(nullptr);
  // Must be set before the page is shown, since the controller copies the hook when it is built.
  // The steps are captured, though the body does not use them, to keep alive the list the fake
  // release was made with.
  PageHooks::WelcomeResolve = [host, release, steps]() -> std::shared_ptr<Tolvar::TolvarBootstrapper> {
    // Set before the wait, so the test can tell that the request has arrived and is being held.
    host->asked = true;
    // A UI thread that waits for this answer never lets the test release
    // it; the answer then comes at the limit, and the test fails.
    if (!TolvarTest::WaitUntil([&] { return host->release.load(); }, std::chrono::seconds(20)))
      host->answered_unreleased = true;
    return release;
  };
  // Undoes the hook and the session in a destructor, so it also happens when an ASSERT leaves the
  // function early.
  struct Reset {
    ~Reset() {
      PageHooks::WelcomeResolve = nullptr;
      Tolvar::TolvarSession::SetCurrent(nullptr);
    }
  } reset;
  std::shared_ptr<Tolvar::TolvarBootstrapper> session_at_installation;
  // Stands in for the next page with an empty item, so no installation starts. It notes the
  // session at the moment the page is built, because a look afterwards could not tell whether the
  // release was stored before or after the move.
  harness_.AddRoute(GlobalRoute1, [&](QQmlEngine&) -> QQuickItem* {
    session_at_installation = Tolvar::TolvarSession::Current();
    return new QQuickItem();
  });

  QQuickItem* page = Show("WelcomePage.qml");
  QQuickItem* badge = Find(page, "LogoBadge");
  QQuickItem* install = Find(page, "InstallButton");
  ASSERT_TRUE(badge && install);
  // Before the glow has started: the tap stops no loop.
  AdvanceTo(300);
  // At 300 ms the slide has not ended yet, so the glow is still to come. A later tap would stop
  // the running glow and leave no loop to watch while the host holds its answer.
  Pointer(QEvent::MouseButtonPress, install, Qt::LeftButton);
  Pointer(QEvent::MouseButtonRelease, install, Qt::LeftButton);
  // The press has ended and the action has gone on to the resolve.
  AdvanceTo(300 + 80 + Slack);
  // Waits in real time: the stepped clock drives the animations, but the resolve's thread starts
  // when the system schedules it.
  ASSERT_TRUE(TolvarTest::WaitUntil([&] { return host->asked.load(); }))
      << "the Install action never asked the host";
  // The badge has grown back from its drop, and glows from here.
  AdvanceTo(60 + 280 + 260 + Slack);
  // More than five seconds of animation are stepped through while the answer is still held. A UI
  // thread stuck in the resolve could not get this far before the host's limit.
  const auto glow = Trace(Now() + 2 * 2600 + Slack, [&] { return Transform(badge).Scale(); });
  // The flag is set only if the host gave up after 20 seconds, so it tells a blocked page apart
  // from a wrong animation.
  EXPECT_FALSE(host->answered_unreleased) << "the UI thread waited for the host";
  ExpectLoop("glow while the host holds its answer", glow, 1.0, 1.03, 2600);
  EXPECT_EQ(harness_.Shell().Navigation()->CurrentPage(), page) << "moved on before the answer";

  // Lets the resolve's thread return. Everything checked up to here happened without an answer.
  host->release = true;
  // Events are processed inside the wait because the answer is posted to this thread's queue.
  // Waiting without them would hold up the very navigation being waited for.
  EXPECT_TRUE(TolvarTest::WaitUntil([&] {
    QCoreApplication::processEvents();
    return harness_.Shell().Navigation()->CurrentRoute() == Q(GlobalRoute1);
  })) << "never moved on after the answer";
  // Compares the pointer noted while the next page was being built, which proves the order: first
  // the release into the session, then the move.
  EXPECT_EQ(session_at_installation, release) << "the release was not in the session when the page moved on";
  EXPECT_EQ(Tolvar::TolvarSession::Current(), release);
}

}  // namespace
}  // namespace Quarn
