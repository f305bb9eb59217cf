/*
 * Checks the styling rules against the look the installer really installs, not against styles made
 * up for a test. The fixture fills a fresh Application through AppResources::InstallLook and asks
 * a StyleApplier placed over it. Two tests are tables of elements with expected answers, run
 * through Resolve and ResolveAll; another walks the installed style dictionary under both themes,
 * and the last covers the refusals of StyleFor. The tables repeat colours and sizes of the
 * installed look, so a change there needs a matching change here.
 */
#include "Quarn.Installer/resources/style_applier.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Quarn.Installer/resources/app_resources.hpp"
#include "Quarn.Installer/resources/color_resources.hpp"
#include "Quarn.Installer/resources/style_resources.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn {
namespace {

using namespace Ui;
namespace K = PaletteKeys;
namespace P = Props;
namespace T = Types;

// Kinds of one's own, derived from toolkit kinds whose styles do not reach
// derived kinds.
inline constexpr ElementType FancySwitch{"FancySwitch", &T::Switch};
// Serves two rules: the implicit Label style does not reach this kind, yet an element of it may
// name a keyed style made for Label, because the base pointer leads there.
inline constexpr ElementType FancyLabel{"FancyLabel", &T::Label};

// gtest builds a new fixture for each test, so a theme set on app_ in one test does not reach the
// next.
class StyleApplierTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so applier_ is made over an application that has no
  // look yet. That works because its constructor only keeps the reference.
  StyleApplierTest() { AppResources::InstallLook(app_); }

  // The key must exist and hold a plain colour: the result of TryGetValue is dereferenced
  // unchecked, and std::get throws on a value of another kind.
  ColorRef Palette(std::string_view key) const { return std::get<ColorRef>(*app_.Resources()->TryGetValue(key)); }

  // Declared before applier_, so it is built first and destroyed last, as the reference held by
  // the applier requires.
  Application app_;
  StyleApplier applier_{app_};
};

// The four values follow the member order of ElementState: enabled, pointer over, pressed,
// toggled. An empty last value means the element is no switch.
ElementState Disabled() { return ElementState{false, false, false, std::nullopt}; }
ElementState PointerOver() { return ElementState{true, true, false, std::nullopt}; }
// Pointer over is set as well, so the row for the pressed button also proves the ranking: it
// expects the pressed fill (90, 75, 214), not the hover fill (124, 110, 240).
ElementState Pressed() { return ElementState{true, true, true, std::nullopt}; }
// Toggled(true, false) is a switch that is on but disabled; its row expects the disabled thumb
// colour, so Disabled must be ranked before the position.
ElementState Toggled(bool on, bool enabled = true) { return ElementState{enabled, false, false, on}; }

// Each row asks Resolve for one property and checks both the source and the value, since the right
// colour from the wrong rule would hide a fault in the precedence. For example, a disabled label
// with its own TextColor answers Grey110 from the state, while its own BackgroundColor stays,
// because the disabled state has no setter for it.
TEST_F(StyleApplierTest, ResolvesByStyleOwnValueAndVisualState) {
  const ColorRef own_colour = ColorFromRgb(1, 2, 3);
  const ColorRef white = NamedColors::White();
  const ColorRef transparent = NamedColors::Transparent();
  // Rows are filled by position. The inner braces of an element are its kind, style key, own
  // values and state, so an empty string there asks for the implicit style and empty braces for an
  // enabled, idle element.
  struct Case {
    std::string name;
    StyledElement element;
    const BindableProperty* property;
    ValueSource source;
    PropertyValue value;
  };
  // The test sets no theme itself, so theme-bound values are expected as they come out under the
  // theme in force once the look is installed.
  const Case cases[] = {
      // Implicit style by exact kind; a keyed style replaces it.
      {"label takes the implicit style", {&T::Label, "", {}, {}}, &P::TextColor, ValueSource::Style, white},
      {"label background is the pages' colour", {&T::Label, "", {}, {}}, &P::BackgroundColor, ValueSource::Style, transparent},
      {"keyed label style", {&T::Label, std::string(StyleKeys::TitleLargeStyle), {}, {}}, &P::FontSize, ValueSource::Style, 32.0},
      {"keyed style replaces the implicit one", {&T::Label, std::string(StyleKeys::TitleMediumStyle), {}, {}},
       &P::BackgroundColor, ValueSource::Unset, std::monostate{}},
      {"keyed style dark text", {&T::Label, std::string(StyleKeys::TitleMediumStyle), {}, {}}, &P::TextColor,
       ValueSource::Style, white},
      // Derived kinds: pages and shell only.
      {"page subclass takes the page style", {&T::InstallationPage, "", {}, {}}, &P::BackgroundColor,
       ValueSource::Style, Palette(K::NearBlack)},
      {"base page kind takes no page style", {&T::Page, "", {}, {}}, &P::BackgroundColor, ValueSource::Unset, std::monostate{}},
      {"shell subclass takes the shell style", {&T::AppShell, "", {}, {}}, &P::ShellTitleColor, ValueSource::Style,
       Palette(K::VioletSoft)},
      {"shell does not take the page style", {&T::AppShell, "", {}, {}}, &P::BackgroundColor, ValueSource::Unset, std::monostate{}},
      {"switch subclass takes no style", {&FancySwitch, "", {}, {}}, &P::OnColor, ValueSource::Unset, std::monostate{}},
      {"label subclass takes no style", {&FancyLabel, "", {}, {}}, &P::TextColor, ValueSource::Unset, std::monostate{}},
      {"spans are not styled", {&T::Span, "", {}, {}}, &P::BackgroundColor, ValueSource::Unset, std::monostate{}},
      {"swipe items are", {&T::SwipeItem, "", {}, {}}, &P::BackgroundColor, ValueSource::Style, Palette(K::BaseColorB)},
      // Own values win over the style; an active state wins over both.
      {"own value wins", {&T::Label, "", {{&P::TextColor, own_colour}}, {}}, &P::TextColor, ValueSource::Own, own_colour},
      {"own value wins on a page", {&T::ErrorPage, "", {{&P::BackgroundColor, transparent}}, {}}, &P::BackgroundColor,
       ValueSource::Own, transparent},
      {"disabled state beats own value", {&T::Label, "", {{&P::TextColor, own_colour}}, Disabled()}, &P::TextColor,
       ValueSource::VisualState, Palette(K::Grey110)},
      {"own value where the state sets nothing", {&T::Label, "", {{&P::BackgroundColor, own_colour}}, Disabled()},
       &P::BackgroundColor, ValueSource::Own, own_colour},
      {"state the group lacks is ignored", {&T::Label, "", {}, PointerOver()}, &P::TextColor, ValueSource::Style, white},
      {"entry disabled text", {&T::Entry, "", {}, Disabled()}, &P::TextColor, ValueSource::VisualState, Palette(K::Grey64)},
      {"entry disabled placeholder keeps its style", {&T::Entry, "", {}, Disabled()}, &P::PlaceholderColor,
       ValueSource::Style, Palette(K::Grey110)},
      {"image button disabled", {&T::ImageButton, "", {}, Disabled()}, &P::Opacity, ValueSource::VisualState, 0.5},
      {"image button hover changes nothing", {&T::ImageButton, "", {}, PointerOver()}, &P::Opacity, ValueSource::Style, 1.0},
      {"button normal fill", {&T::Button, "", {}, {}}, &P::BackgroundColor, ValueSource::Style, ColorFromRgb(108, 92, 231)},
      {"button hover fill", {&T::Button, "", {}, PointerOver()}, &P::BackgroundColor, ValueSource::VisualState,
       ColorFromRgb(124, 110, 240)},
      {"button pressed fill", {&T::Button, "", {}, Pressed()}, &P::BackgroundColor, ValueSource::VisualState,
       ColorFromRgb(90, 75, 214)},
      {"button disabled text", {&T::Button, "", {}, Disabled()}, &P::TextColor, ValueSource::VisualState, Palette(K::Grey145)},
      {"switch on", {&T::Switch, "", {}, Toggled(true)}, &P::OnColor, ValueSource::VisualState, Palette(K::Grey200)},
      {"switch on thumb", {&T::Switch, "", {}, Toggled(true)}, &P::ThumbColor, ValueSource::VisualState, white},
      {"switch off thumb", {&T::Switch, "", {}, Toggled(false)}, &P::ThumbColor, ValueSource::VisualState, Palette(K::Grey110)},
      {"switch off keeps the style's on colour", {&T::Switch, "", {}, Toggled(false)}, &P::OnColor, ValueSource::Style, white},
      {"disabled switch ignores its position", {&T::Switch, "", {}, Toggled(true, false)}, &P::ThumbColor,
       ValueSource::VisualState, Palette(K::Grey64)},
      {"shadow defaults", {&T::Shadow, "", {}, {}}, &P::Radius, ValueSource::Style, 15.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EffectiveValue got = applier_.Resolve(c.element, *c.property);
    EXPECT_EQ(got.Source, c.source);
    // Compares the colours behind the references, not the references, so a row may build its own
    // colour with ColorFromRgb(108, 92, 231) and still match the one in the button's style.
    if (const auto* want = std::get_if<ColorRef>(&c.value)) {
      // Ends the whole test on a value of another kind, because std::get below would throw on it.
      ASSERT_TRUE(std::holds_alternative<ColorRef>(got.Value));
      EXPECT_EQ(*std::get<ColorRef>(got.Value), **want);
    } else {
      // Variants are equal only when they hold the same type as well as the same value: the shadow
      // radius must be the float 15.0f, and a double 15.0 would fail.
      EXPECT_EQ(got.Value, c.value);
    }
  }
}

// Expected colours come from the bindings themselves, so a new style is covered without a new row;
// only the count at the end has to be adjusted.
TEST_F(StyleApplierTest, EveryThemeBindingFollowsTheTheme) {
  // Under each theme, every binding of every style (and of every state, with
  // the element put into that state) answers that theme's palette object.
  const auto state_for = [](std::string_view name) {
    namespace S = VisualStateNames;
    // Turns a state's name back into a condition for which the applier picks that state. Names not
    // listed here fall through to the plain enabled element.
    if (name == S::DisabledState) return Disabled();
    if (name == S::PointerOverState) return PointerOver();
    if (name == S::PressedState) return Pressed();
    if (name == S::OnState) return Toggled(true);
    if (name == S::OffState) return Toggled(false);
    return ElementState{};
  };
  // Returns to Dark after Light, so an answer kept from an earlier theme would show up as a
  // mismatch.
  for (AppTheme theme : {AppTheme::Dark, AppTheme::Light, AppTheme::Dark}) {
    app_.SetUserAppTheme(theme);
    int checked = 0;
    // Setters with a fixed value are skipped and not counted; they have no second colour to
    // follow.
    const auto check = [&](const StyledElement& element, const Setter& setter) {
      const auto* binding = std::get_if<std::shared_ptr<const AppThemeBinding>>(&setter.Value);
      if (binding == nullptr) return;
      ++checked;
      const EffectiveValue got = applier_.Resolve(element, *setter.Property);
      // std::get also demands that the binding was already turned into a colour, as it throws if
      // the answer still holds the binding.
      EXPECT_EQ(std::get<ColorRef>(got.Value), theme == AppTheme::Dark ? (*binding)->Dark : (*binding)->Light)
          << element.Type->Name() << " " << setter.Property->Name();
    };
    // Relies on the second merged dictionary holding nothing but styles: std::get throws for an
    // entry of another kind.
    for (const auto& entry : app_.Resources()->MergedDictionaries()[1]->Entries()) {
      const Style& style = *std::get<std::shared_ptr<const Style>>(entry.Value);
      // Pairs the entry's own key with the style's own target kind, so that Resolve is asked about
      // the very style being walked.
      StyledElement element{&style.TargetType(), entry.Key, {}, {}};
      for (const Setter& setter : style.Setters()) {
        check(element, setter);
        // A style carries its visual states as the value of one of its setters, so the bindings
        // inside them are reached only by opening that value.
        const auto* groups = std::get_if<std::shared_ptr<const VisualStateGroupList>>(&setter.Value);
        if (groups == nullptr) continue;
        for (const auto& state : (*groups)->Groups.at(0).States) {
          // Works on a copy, because the loop over the style's setters goes on with the element in
          // its default condition.
          StyledElement in_state = element;
          in_state.State = state_for(state.Name);
          for (const Setter& inner : state.Setters) check(in_state, inner);
        }
      }
    }
    // Keeps the test from passing without checking anything. The counter restarts with each theme,
    // so each pass must find the same 63 bindings, those in visual states included.
    EXPECT_EQ(checked, 63);
  }
}

TEST_F(StyleApplierTest, PageElementsKeepOnlyTheseStyleValues) {
  // The element kinds the installer's pages and shell create, each with the
  // properties it sets itself; what the styles still supply is what can
  // change pixels on the pages.
  const ColorRef own = ColorFromRgb(9, 9, 9);
  using Supplied = std::map<std::string, PropertyValue>;
  // An own value given as empty braces, such as that of StrokeShape, still counts as set; only the
  // fact matters for what the style may supply.
  struct Row {
    std::string name;
    const ElementType* type;
    OwnValues own;
    Supplied supplied;
  };
  // The label row shows the reading: it sets text colour, font family and font size itself, so the
  // transparent background is all that its style still adds. A row such as the grid sets nothing
  // and expects nothing, and would fail once a style supplied a value to that kind.
  const Row rows[] = {
      {"label", &T::Label, {{&P::TextColor, own}, {&P::FontFamily, std::string("page font")}, {&P::FontSize, 13.0}},
       {{"BackgroundColor", NamedColors::Transparent()}}},
      {"stroked border", &T::Border, {{&P::StrokeShape, {}}, {&P::StrokeThickness, 1.0}, {&P::Stroke, own}}, {}},
      // The style's stroke colour stays, on a stroke of thickness 0 that is not drawn.
      {"unstroked border", &T::Border, {{&P::StrokeShape, {}}, {&P::StrokeThickness, 0.0}}, {{"Stroke", Palette(K::Grey110)}}},
      {"shadow", &T::Shadow, {{&P::Brush, own}, {&P::Radius, 22.0f}, {&P::Opacity, 0.45f}, {&P::Offset, Point{0, 6}}}, {}},
      // The divider line: its own colour is drawn over the style's background.
      {"box view", &T::BoxView, {{&P::Color, own}}, {{"BackgroundColor", Palette(K::Grey200)}}},
      {"span", &T::Span, {{&P::TextColor, own}}, {}},
      {"grid", &T::Grid, {}, {}},
      {"vertical stack", &T::VerticalStackLayout, {}, {}},
      {"horizontal stack", &T::HorizontalStackLayout, {}, {}},
      {"scroll view", &T::ScrollView, {}, {}},
      {"image", &T::Image, {}, {}},
      {"ellipse", &T::Ellipse, {}, {}},
      {"round rectangle", &T::RoundRectangle, {}, {}},
      {"splash page", &T::InitPage, {{&P::BackgroundColor, NamedColors::Transparent()}, {&P::Padding, Thickness(0)}}, {}},
      {"welcome page", &T::QuarnSetupPage, {{&P::BackgroundColor, NamedColors::Transparent()}, {&P::Padding, Thickness(0)}}, {}},
      {"error page", &T::ErrorPage, {{&P::BackgroundColor, NamedColors::Transparent()}, {&P::Padding, Thickness(0)}}, {}},
      {"installation page", &T::InstallationPage,
       {{&P::BackgroundColor, NamedColors::Transparent()}, {&P::Padding, Thickness(0)}}, {}},
      {"shell", &T::AppShell, {{&P::ShellBackgroundColor, NamedColors::Transparent()}},
       {{"Shell.ForegroundColor", Palette(K::VioletSoft)},
        {"Shell.TitleColor", Palette(K::VioletSoft)},
        {"Shell.DisabledColor", Palette(K::Grey20)},
        {"Shell.UnselectedColor", Palette(K::Grey200)},
        {"Shell.NavBarHasShadow", false},
        {"Shell.TabBarBackgroundColor", Palette(K::BaseColorB)},
        {"Shell.TabBarForegroundColor", Palette(K::BaseColorA)},
        {"Shell.TabBarTitleColor", Palette(K::BaseColorA)},
        {"Shell.TabBarUnselectedColor", Palette(K::Grey200)}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Supplied supplied;
    for (const auto& [property, value] : applier_.ResolveAll(StyledElement{row.type, "", row.own, {}})) {
      // Own values are part of what ResolveAll answers, but they are the page's choice and not the
      // look's, so they are dropped before the comparison.
      if (value.Source == ValueSource::Style || value.Source == ValueSource::VisualState) {
        supplied[std::string(property->Name())] = value.Value;
      }
    }
    // Compares whole maps, so an additional value fails the row just as a missing or different one
    // does.
    EXPECT_EQ(supplied, row.supplied);
  }
}

// The three refusals are a key found nowhere, a label style named by a button, and a key whose
// resource is no style.
TEST_F(StyleApplierTest, RefusesStyleKeysItCannotUse) {
  using TolvarExpress::Core::ArgumentException;
  EXPECT_THROW(applier_.StyleFor(T::Label, "NoSuchStyle"), ArgumentException);
  EXPECT_THROW(applier_.StyleFor(T::Button, StyleKeys::TitleLargeStyle), ArgumentException);
  EXPECT_THROW(applier_.StyleFor(T::Label, AppKeys::AccentColor), ArgumentException);
  // A kind derived from the keyed style's target may name it.
  EXPECT_NE(applier_.StyleFor(FancyLabel, StyleKeys::TitleLargeStyle), nullptr);
  // Without an installed look even a request for the implicit style throws, which sets this case
  // apart from a kind that simply has no style and gets null.
  Application bare;
  StyleApplier before_resources(bare);
  EXPECT_THROW(before_resources.StyleFor(T::Label), TolvarExpress::Core::InvalidOperationException);
}

}  // namespace
}  // namespace Quarn
