// The style dictionary is typed in by hand; these tests count what was built
// against the figures the whole dictionary must add up to, entry by entry and
// in total, so a setter put in the wrong place or under the wrong key shows.

#include "Quarn.Installer/resources/style_resources.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Quarn.Installer/resources/app_resources.hpp"
#include "Quarn.Installer/resources/color_resources.hpp"

namespace Quarn {
namespace {

using namespace Ui;

// Installs the complete look into a fresh application, so the styles are tested with the palette
// they resolve against. The two pointers are borrowed from dictionaries that `app` keeps alive and
// must not be used after it.
struct Built {
  Application app;
  const ResourceDictionary* styles = nullptr;
  const ResourceDictionary* palette = nullptr;

  Built() {
    AppResources::InstallLook(app);
    // The merge order is fixed: palette at 0, styles at 1, since the styles look their colours up
    // in the palette while they are built. at() throws if either is missing.
    palette = app.Resources()->MergedDictionaries().at(0).get();
    styles = app.Resources()->MergedDictionaries().at(1).get();
  }
};

// std::get throws when an entry is not a style, so a wrong entry fails the test instead of being
// skipped. The reference stays valid as long as the dictionary holds the entry.
const Style& StyleOf(const ResourceDictionary::Entry& entry) {
  return *std::get<std::shared_ptr<const Style>>(entry.Value);
}

// Returns null for a style without visual states, which callers use as the answer to whether it
// has any. The style keeps ownership of the list.
const VisualStateGroupList* GroupsOf(const Style& style) {
  const Setter* setter = style.Find(Props::VisualStateGroups);
  return setter ? std::get<std::shared_ptr<const VisualStateGroupList>>(setter->Value).get() : nullptr;
}

// Calls f(setter) for every setter of the dictionary, state setters included.
template <class F>
void ForEachSetter(const ResourceDictionary& styles, F&& f) {
  // A setter that holds visual states is passed to f itself and then followed by the setters
  // inside those states. For the button that makes 10 + 4 = 14 calls. It goes one level deep: a
  // group list inside a state would not be opened.
  for (const auto& entry : styles.Entries()) {
    for (const Setter& setter : StyleOf(entry).Setters()) {
      f(setter);
      if (const auto* groups = std::get_if<std::shared_ptr<const VisualStateGroupList>>(&setter.Value)) {
        for (const auto& group : (*groups)->Groups) {
          for (const auto& state : group.States) {
            for (const Setter& inner : state.Setters) f(inner);
          }
        }
      }
    }
  }
}

// Sorts a setter by the type it stores, and colours further by where they came from. The order of
// the colour checks matters: a non-empty key marks a palette look-up even when the object is also
// one of the toolkit's named colours.
std::string KindOf(const Setter& setter) {
  const PropertyValue& v = setter.Value;
  if (std::holds_alternative<std::shared_ptr<const AppThemeBinding>>(v)) return "theme binding";
  if (const auto* color = std::get_if<ColorRef>(&v)) {
    if (!setter.ResourceKey.empty()) return "palette look-up";
    // Compares the reference with the toolkit's own object, so a colour built from numbers stays a
    // direct colour even if it looks the same.
    for (auto name : {NamedColors::WhiteName, NamedColors::BlackName, NamedColors::TransparentName}) {
      if (*color == NamedColors::Find(name)) return "named toolkit colour";
    }
    return "direct colour";
  }
  if (std::holds_alternative<std::shared_ptr<const VisualStateGroupList>>(v)) return "visual states";
  // Sizes, widths and the image button's opacities are doubles; the shadow's float values fall
  // into the mixed kind further down.
  if (std::holds_alternative<double>(v)) return "number";
  if (std::holds_alternative<std::string>(v)) return "font alias";
  if (std::holds_alternative<Thickness>(v)) return "spacing";
  if (std::holds_alternative<Point>(v)) return "point";
  if (std::holds_alternative<std::shared_ptr<const RectangleShape>>(v)) return "shape";
  if (std::holds_alternative<int>(v) || std::holds_alternative<float>(v) || std::holds_alternative<bool>(v) ||
      std::holds_alternative<LayoutOptions>(v) || std::holds_alternative<TextAlignment>(v)) {
    return "whole number, single, flag, enumeration, layout option";
  }
  // Not among the kinds the totals expect, so a new value type makes that comparison fail until it
  // is sorted here.
  return "unexpected";
}

TEST(StyleResources, EntriesFollowTheSummaryInOrder) {
  // One expected dictionary entry. `style_setters` includes the setter that holds the visual
  // states, while `state_setters` counts those inside the states, so Button reads 10, 1, 4, 4.
  struct Row {
    std::string_view key;  // empty for an implicit entry
    const ElementType* target;
    bool derived;
    int style_setters, groups, states, state_setters;
  };
  namespace T = Types;
  // Rows stand in the order of the Add calls; a style inserted in the middle needs its row at the
  // same place.
  const Row rows[] = {
      {"", &T::ActivityIndicator, false, 1, 0, 0, 0}, {"", &T::IndicatorView, false, 2, 0, 0, 0},
      {"", &T::Border, false, 3, 0, 0, 0},            {"", &T::BoxView, false, 1, 0, 0, 0},
      {"", &T::Button, false, 10, 1, 4, 4},           {"", &T::CheckBox, false, 4, 1, 2, 1},
      {"", &T::DatePicker, false, 7, 1, 2, 1},        {"", &T::Editor, false, 8, 1, 2, 1},
      {"", &T::Entry, false, 8, 1, 2, 1},             {"", &T::ImageButton, false, 7, 1, 3, 1},
      {"", &T::Label, false, 5, 1, 2, 1},             {StyleKeys::TitleLargeStyle, &T::Label, false, 4, 0, 0, 0},
      {StyleKeys::TitleMediumStyle, &T::Label, false, 4, 0, 0, 0},
      {"", &T::Picker, false, 8, 1, 2, 2},            {"", &T::ProgressBar, false, 2, 1, 2, 1},
      {"", &T::RadioButton, false, 7, 1, 2, 1},       {"", &T::RefreshView, false, 1, 0, 0, 0},
      {"", &T::SearchBar, false, 9, 1, 2, 2},         {"", &T::SearchHandler, false, 6, 1, 2, 2},
      {"", &T::Shadow, false, 4, 0, 0, 0},            {"", &T::Slider, false, 4, 1, 2, 3},
      {"", &T::SwipeItem, false, 1, 0, 0, 0},         {"", &T::Switch, false, 3, 1, 4, 5},
      {"", &T::TimePicker, false, 7, 1, 2, 1},        {"", &T::ContentPage, true, 2, 0, 0, 0},
      {"", &T::Shell, true, 10, 0, 0, 0},             {"", &T::NavigationPage, false, 3, 0, 0, 0},
      {"", &T::TabbedPage, false, 4, 0, 0, 0},
  };
  Built built;
  const auto& entries = built.styles->Entries();
  // Has to stop the test on a mismatch, because the loop indexes `rows` by entry position.
  ASSERT_EQ(entries.size(), std::size(rows));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Counts from one, so a failure names the same number as the section comments in the
    // dictionary's source.
    SCOPED_TRACE("entry " + std::to_string(i + 1));
    const Row& row = rows[i];
    const Style& style = StyleOf(entries[i]);
    EXPECT_EQ(entries[i].Key, row.key);
    // An entry is found either by key or by kind: the two title styles have a key and no implicit
    // type, the others the reverse.
    EXPECT_EQ(entries[i].ImplicitType, row.key.empty() ? row.target : nullptr);
    EXPECT_EQ(&style.TargetType(), row.target);
    EXPECT_EQ(style.ApplyToDerivedTypes(), row.derived);
    EXPECT_EQ(static_cast<int>(style.Setters().size()), row.style_setters);
    const VisualStateGroupList* groups = GroupsOf(style);
    // Styles without groups end here; the checks below dereference the list.
    if (row.groups == 0) {
      EXPECT_EQ(groups, nullptr);
      continue;
    }
    ASSERT_NE(groups, nullptr);
    // The state setter is always the style's last.
    EXPECT_EQ(style.Setters().back().Property, &Props::VisualStateGroups);
    ASSERT_EQ(static_cast<int>(groups->Groups.size()), row.groups);
    const VisualStateGroup& group = groups->Groups.front();
    EXPECT_EQ(group.Name, VisualStateNames::CommonStatesGroup);
    // Must be fatal as well: rows with a group expect at least two states, so passing it makes the
    // indexes 0 and 1 below valid.
    ASSERT_EQ(static_cast<int>(group.States.size()), row.states);
    EXPECT_EQ(group.States[0].Name, VisualStateNames::NormalState);
    EXPECT_TRUE(group.States[0].Setters.empty());
    EXPECT_EQ(group.States[1].Name, VisualStateNames::DisabledState);
    int state_setters = 0;
    for (const auto& state : group.States) state_setters += static_cast<int>(state.Setters.size());
    EXPECT_EQ(state_setters, row.state_setters);
  }
}

TEST(StyleResources, ThirdAndFourthStatesAreTheHoverPressAndSwitchOnes) {
  Built built;
  // Dereferences the style and its group list without a check, so it may only be asked about kinds
  // that have an implicit style with visual states.
  const auto names = [&](const ElementType& type) {
    std::vector<std::string> out;
    for (const auto& state : GroupsOf(*built.styles->FindImplicitStyle(type))->Groups.at(0).States) {
      out.push_back(state.Name);
    }
    return out;
  };
  namespace S = VisualStateNames;
  using V = std::vector<std::string>;
  // Compares complete lists, so an additional state, a missing one or a changed order fails.
  EXPECT_EQ(names(Types::Button), (V{"Normal", "Disabled", "PointerOver", "Pressed"}));
  EXPECT_EQ(names(Types::ImageButton), (V{"Normal", "Disabled", "PointerOver"}));
  EXPECT_EQ(names(Types::Switch), (V{"Normal", "Disabled", "On", "Off"}));
  EXPECT_EQ(std::string(S::PointerOverState), "PointerOver");
}

// Counts the same setters in two ways. The per-style count sees only the outer setters, the walk
// through ForEachSetter also those inside states, and the difference must be the number of state
// setters.
TEST(StyleResources, TotalsAddUp) {
  Built built;
  int all = 0;
  int in_styles = 0;
  int groups = 0;
  int states = 0;
  std::map<std::string, int> kinds;
  for (const auto& entry : built.styles->Entries()) {
    const Style& style = StyleOf(entry);
    in_styles += static_cast<int>(style.Setters().size());
    if (const auto* list = GroupsOf(style)) {
      groups += static_cast<int>(list->Groups.size());
      for (const auto& group : list->Groups) states += static_cast<int>(group.States.size());
    }
  }
  ForEachSetter(*built.styles, [&](const Setter& setter) {
    ++all;
    ++kinds[KindOf(setter)];
  });
  EXPECT_EQ(built.styles->Entries().size(), 28u);
  // 135 setters directly in styles plus 27 inside states. Adding one setter to a style raises this
  // total, the style total and the count of its kind below.
  EXPECT_EQ(all, 162);
  EXPECT_EQ(in_styles, 135);
  EXPECT_EQ(all - in_styles, 27);
  EXPECT_EQ(groups, 15);
  // Twelve of the fifteen groups have two states, Button and Switch have four each and ImageButton
  // has three: 24 + 8 + 3 = 35.
  EXPECT_EQ(states, 35);
  // The counts sum to the 162 setters above. Comparing whole maps also catches a kind that appears
  // without being listed.
  const std::map<std::string, int> expected{
      {"theme binding", 63},
      {"palette look-up", 8},
      {"visual states", 15},
      {"number", 37},
      {"direct colour", 4},
      {"named toolkit colour", 12},
      {"font alias", 10},
      {"whole number, single, flag, enumeration, layout option", 9},
      {"spacing", 2},
      {"point", 1},
      {"shape", 1},
  };
  EXPECT_EQ(kinds, expected);
}

// Ties each resolved colour to the key recorded beside it. A key paired with the wrong colour
// fails in `check`, and a setter given another valid key shifts the usage counts.
TEST(StyleResources, PaletteLookUpsUseEachKeyAsOftenAsDesignedAndShareItsObject) {
  Built built;
  std::map<std::string, int> uses;
  int lookups = 0;
  // Counts before it asserts, so a failed look-up is still part of the totals. The ASSERT leaves
  // only this lambda, and the walk goes on with the next setter.
  const auto check = [&](const std::string& key, const ColorRef& color) {
    ++lookups;
    ++uses[key];
    const PropertyValue* entry = built.palette->TryGetValue(key);
    ASSERT_NE(entry, nullptr) << key;
    // Compares references, not channel values: the setter must hold the very object stored in the
    // palette, and an equal copy would fail.
    EXPECT_EQ(std::get<ColorRef>(*entry), color) << key << " is not the palette's own object";
  };
  ForEachSetter(*built.styles, [&](const Setter& setter) {
    if (!setter.ResourceKey.empty()) check(setter.ResourceKey, std::get<ColorRef>(setter.Value));
    // A theme binding counts twice, once for each theme, even when both halves name the same key,
    // as in the shadow's brush.
    if (const auto* binding = std::get_if<std::shared_ptr<const AppThemeBinding>>(&setter.Value)) {
      check((*binding)->LightKey, (*binding)->Light);
      check((*binding)->DarkKey, (*binding)->Dark);
    }
  });
  namespace K = PaletteKeys;
  // Colours given through their toolkit name carry no key and are not counted, so the button's
  // text colour adds nothing to BaseColorA here.
  const std::map<std::string, int> expected{
      {std::string(K::BaseColorA), 30}, {std::string(K::Grey64), 19},     {std::string(K::Grey200), 18},
      {std::string(K::Grey172), 16},    {std::string(K::Grey110), 10},    {std::string(K::Grey33), 8},
      {std::string(K::BaseColorB), 7},  {std::string(K::Violet), 6},      {std::string(K::Grey20), 6},
      {std::string(K::NearBlack), 3},   {std::string(K::Magenta), 3},     {std::string(K::VioletSoft), 2},
      {std::string(K::NightIndigo), 2}, {std::string(K::Grey145), 2},     {std::string(K::VioletPale), 1},
      {std::string(K::Grey225), 1},
  };
  // Eight single look-ups plus two for each of the 63 theme bindings: 8 + 126.
  EXPECT_EQ(lookups, 134);
  EXPECT_EQ(uses, expected);
}

TEST(StyleResources, OnlyPaletteColoursAndNamedColoursAreShared) {
  Built built;
  // Maps an object's address to the number of setters holding it. The dictionary keeps the objects
  // alive throughout, so an address cannot be reused for another object.
  std::map<const void*, int> holders;
  ForEachSetter(*built.styles, [&](const Setter& setter) {
    std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          // These three kinds are created anew for each setter. Types matched by neither branch,
          // such as numbers and strings, are stored by value and have no identity to compare.
          if constexpr (std::is_same_v<V, std::shared_ptr<const RectangleShape>> ||
                        std::is_same_v<V, std::shared_ptr<const AppThemeBinding>> ||
                        std::is_same_v<V, std::shared_ptr<const VisualStateGroupList>>) {
            ++holders[value.get()];
          } else if constexpr (std::is_same_v<V, ColorRef>) {
            // Leaves out the colours that are meant to be shared, those from the palette and the
            // toolkit's named ones. What remains are colours built from numbers, including the two
            // separate objects for 108, 92, 231.
            if (setter.ResourceKey.empty() && value != NamedColors::White() && value != NamedColors::Transparent()) {
              ++holders[value.get()];
            }
          }
        },
        setter.Value);
  });
  for (const auto& [object, count] : holders) EXPECT_EQ(count, 1) << "an object shared between setters";
  // The named colours given directly are the toolkit's objects: the one
  // behind the palette key and the pages' own background.
  const Setter* button_text = built.styles->FindImplicitStyle(Types::Button)->Find(Props::TextColor);
  // Both sides must be one object, although the setter got it by toolkit name and the palette
  // holds it under a key.
  EXPECT_EQ(std::get<ColorRef>(button_text->Value), std::get<ColorRef>(*built.palette->TryGetValue(PaletteKeys::BaseColorA)));
  const Setter* label_back = built.styles->FindImplicitStyle(Types::Label)->Find(Props::BackgroundColor);
  EXPECT_EQ(std::get<ColorRef>(label_back->Value), NamedColors::Find(BaseColorC));
}

TEST(StyleResources, DirectValuesHoldTheirDesignedValues) {
  Built built;
  const auto style = [&](const ElementType& type) { return built.styles->FindImplicitStyle(type); };
  // Dereferences the colour so that the comparisons below go by value; the button's background is
  // a separate object from the one `rgb` builds, and comparing references would fail.
  const auto color = [](const Setter* s) { return *std::get<ColorRef>(s->Value); };
  const auto rgb = [](int r, int g, int b) { return *ColorFromRgb(r, g, b); };
  EXPECT_EQ(color(style(Types::Button)->Find(Props::BackgroundColor)), rgb(108, 92, 231));
  EXPECT_EQ(color(style(Types::ProgressBar)->Find(Props::ProgressColor)), rgb(108, 92, 231));
  // Indexes 2 and 3 are PointerOver and Pressed, the order checked by the state name test above.
  const auto& button_states = GroupsOf(*style(Types::Button))->Groups[0].States;
  EXPECT_EQ(color(&button_states[2].Setters.at(0)), rgb(124, 110, 240));
  EXPECT_EQ(color(&button_states[3].Setters.at(0)), rgb(90, 75, 214));
  EXPECT_EQ(std::get<Thickness>(style(Types::Button)->Find(Props::Padding)->Value), Thickness(14, 10, 14, 10));
  EXPECT_EQ(std::get<int>(style(Types::Button)->Find(Props::CornerRadius)->Value), 6);
  EXPECT_EQ(std::get<double>(style(Types::Button)->Find(Props::MinimumHeightRequest)->Value), 36.0);
  EXPECT_EQ(std::get<std::string>(style(Types::Label)->Find(Props::FontFamily)->Value), PrimaryFontAlias);
  const auto shadow = style(Types::Shadow);
  // Read as float because the dictionary stores 15.0f; asking for a double would throw even though
  // the number is the same.
  EXPECT_EQ(std::get<float>(shadow->Find(Props::Radius)->Value), 15.0f);
  EXPECT_EQ(std::get<float>(shadow->Find(Props::Opacity)->Value), 0.5f);
  EXPECT_EQ(std::get<Point>(shadow->Find(Props::Offset)->Value), (Point{10, 10}));
  EXPECT_EQ(std::get<Thickness>(style(Types::ContentPage)->Find(Props::Padding)->Value), Thickness(0));
  // Title styles are fetched by key, since a look-up by the Label kind returns the implicit label
  // style instead.
  const auto& large = std::get<std::shared_ptr<const Style>>(*built.styles->TryGetValue(StyleKeys::TitleLargeStyle));
  const auto& medium = std::get<std::shared_ptr<const Style>>(*built.styles->TryGetValue(StyleKeys::TitleMediumStyle));
  EXPECT_EQ(std::get<double>(large->Find(Props::FontSize)->Value), 32.0);
  EXPECT_EQ(std::get<double>(medium->Find(Props::FontSize)->Value), 24.0);
  EXPECT_EQ(std::get<LayoutOptions>(large->Find(Props::HorizontalOptions)->Value), LayoutOptions::Center);
  // Checks the number behind the enumerator as well, so reordering TextAlignment would show here.
  EXPECT_EQ(static_cast<int>(std::get<TextAlignment>(large->Find(Props::HorizontalTextAlignment)->Value)), 1);
  // Holds the shared pointer itself, so a null shape is caught before its radius is read; a
  // default rectangle has square corners.
  const auto& shape = std::get<std::shared_ptr<const RectangleShape>>(style(Types::Border)->Find(Props::StrokeShape)->Value);
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->RadiusX, 0);
}

}  // namespace
}  // namespace Quarn
