/*
 * Fills the style dictionary in one pass. InitializeComponent creates a SetterFactory over the two
 * look-up scopes, uses it to turn palette keys, named colours and plain values into setters, and
 * lets MakeStyle gather these into a style that Add stores. Palette colours are resolved while the
 * setters are being built, so the outer dictionary must already hold the palette when the
 * constructor runs. The order of the Add calls becomes the order of the entries, and a style's
 * visual states are given as its last setter.
 */
#include "Quarn.Installer/resources/style_resources.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "Quarn.Installer/resources/color_resources.hpp"

namespace Quarn {

using namespace Ui;
namespace K = PaletteKeys;
namespace P = Props;
namespace S = VisualStateNames;

namespace {

// Builds setters the way the dictionary needs them: look-ups resolved at once
// against the scope, theme bindings over two looked-up colours, every other
// value stored as given.
class SetterFactory {
 public:
  // The order is the search order: this dictionary first, then the outer one. Both are borrowed
  // pointers, needed only while the dictionary is being filled.
  SetterFactory(const ResourceDictionary* self, const ResourceDictionary* outer) : scope_{self, outer} {}

  // Resolves both colours now and leaves the choice between them to the binding. The two keys
  // travel inside the binding, so the setter's own key stays empty. Each call makes a new binding,
  // which keeps setters from sharing one.
  Setter Theme(const BindableProperty& property, std::string_view light, std::string_view dark) const {
    // The braces fill the fields by position: light colour, dark colour, light key, dark key.
    // Swapping two neighbours of the same type would still compile.
    auto binding = std::make_shared<const AppThemeBinding>(
        AppThemeBinding{StaticColor(scope_, light), StaticColor(scope_, dark), std::string(light), std::string(dark)});
    return Setter{&property, std::move(binding), {}};
  }

  // For a colour that is the same in both themes. The key is kept beside the colour, and that is
  // what tells a palette look-up from a colour given directly.
  Setter Lookup(const BindableProperty& property, std::string_view key) const {
    return Setter{&property, StaticColor(scope_, key), std::string(key)};
  }

  // The argument's C++ type decides which alternative of PropertyValue is stored: 14.0 is held as
  // a double, 6 as an int and 15.0f as a float. Readers ask for the exact type, so dropping the
  // `f` or adding `.0` changes what they must ask for.
  static Setter Plain(const BindableProperty& property, PropertyValue value) {
    return Setter{&property, std::move(value), {}};
  }

  // Hands out the toolkit's own colour object and leaves the key empty, so the setter does not
  // count as a palette look-up. It is also called with K::BaseColorA, so that key has to be a name
  // Find knows.
  static Setter Named(const BindableProperty& property, std::string_view name) {
    return Setter{&property, NamedColors::Find(name), {}};
  }

  // Makes a colour object of its own for each setter; the button and the progress bar both use
  // 108, 92, 231 but do not share an object.
  static Setter Rgb(const BindableProperty& property, int red, int green, int blue) {
    return Setter{&property, ColorFromRgb(red, green, blue), {}};
  }

  // Stores the alias as an owned string, the type in which a font family is read back.
  static Setter Font(const BindableProperty& property) {
    return Setter{&property, std::string(PrimaryFontAlias), {}};
  }

  // The one visual-state setter of a style: one common-states group.
  static Setter States(std::initializer_list<std::pair<std::string_view, std::vector<Setter>>> states) {
    VisualStateGroup group{std::string(S::CommonStatesGroup), {}};
    // Elements of an initializer list are const, so the setters are copied into the group. The
    // states keep the order in which they are written, and the first two are expected to be Normal
    // and Disabled.
    for (const auto& [name, setters] : states) group.States.push_back(VisualState{std::string(name), setters});
    auto list = std::make_shared<VisualStateGroupList>();
    list->Groups.push_back(std::move(group));
    // The list is filled while still mutable and then stored through a pointer to const, so nobody
    // can change it through the setter.
    return Setter{&P::VisualStateGroups, std::shared_ptr<const VisualStateGroupList>(std::move(list)), {}};
  }

 private:
  const ResourceDictionary* scope_[2];
};

// Adds the setters in the order given, so a state setter written last stays last. With the default
// flag the style is meant for the exact kind only; page and shell styles pass true so that the
// installer's own subclasses find them.
std::shared_ptr<const Style> MakeStyle(const ElementType& target, std::initializer_list<Setter> setters,
                                       bool apply_to_derived_types = false) {
  auto style = std::make_shared<Style>(target);
  style->SetApplyToDerivedTypes(apply_to_derived_types);
  for (const Setter& setter : setters) style->AddSetter(setter);
  return style;
}

}  // namespace

// Runs from the constructor, when the base dictionary already exists but is still empty. Entries
// are added in the numbered order of the comments below, and new styles should keep to it because
// position identifies an entry in the tests.
void StyleResources::InitializeComponent(const ResourceDictionary* outer) {
  const SetterFactory f(this, outer);
  using F = SetterFactory;
  namespace T = Types;
  const std::string_view transparent = BaseColorC;

  // Text controls share the font, its size and the minimum touch size.
  const auto font = [&] { return F::Font(P::FontFamily); };
  // These helpers are lambdas rather than shared values, so each style receives a setter of its
  // own.
  const auto size14 = [&] { return F::Plain(P::FontSize, 14.0); };
  const auto min_height44 = [&] { return F::Plain(P::MinimumHeightRequest, 44.0); };
  const auto min_width44 = [&] { return F::Plain(P::MinimumWidthRequest, 44.0); };
  // The usual disabled colour: Grey172 in the light theme, Grey64 in the dark one. Some styles
  // deliberately use another pair or a single look-up instead, so replacing those with this helper
  // would change their look.
  const auto grey_out = [&](const BindableProperty& property) { return f.Theme(property, K::Grey172, K::Grey64); };

  // 1-7: indicators, border, box, button, check box, date picker.
  Add(MakeStyle(T::ActivityIndicator, {f.Theme(P::Color, K::Violet, K::BaseColorA)}));
  Add(MakeStyle(T::IndicatorView, {f.Theme(P::IndicatorColor, K::Grey200, K::Grey110),
                                   f.Theme(P::SelectedIndicatorColor, K::Grey20, K::Grey225)}));
  Add(MakeStyle(T::Border, {f.Theme(P::Stroke, K::Grey200, K::Grey110),
                            F::Plain(P::StrokeShape, std::make_shared<const RectangleShape>()),
                            F::Plain(P::StrokeThickness, 1.0)}));
  Add(MakeStyle(T::BoxView, {f.Theme(P::BackgroundColor, K::Grey20, K::Grey200)}));
  // Ten setters, the state setter included. The minimum height is 36 rather than the shared 44,
  // while the width keeps 44. Normal carries no setters because the base setters already describe
  // that look, and Disabled uses single look-ups, so it is the same in both themes.
  Add(MakeStyle(T::Button,
                {F::Named(P::TextColor, K::BaseColorA), F::Rgb(P::BackgroundColor, 108, 92, 231), font(), size14(),
                 F::Plain(P::BorderWidth, 0.0), F::Plain(P::CornerRadius, 6),
                 F::Plain(P::Padding, Thickness(14, 10, 14, 10)), F::Plain(P::MinimumHeightRequest, 36.0),
                 min_width44(),
                 F::States({{S::NormalState, {}},
                            {S::DisabledState,
                             {f.Lookup(P::TextColor, K::Grey145), f.Lookup(P::BackgroundColor, K::Grey64)}},
                            {S::PointerOverState, {F::Rgb(P::BackgroundColor, 124, 110, 240)}},
                            {S::PressedState, {F::Rgb(P::BackgroundColor, 90, 75, 214)}}})}));
  Add(MakeStyle(T::CheckBox, {f.Theme(P::Color, K::Violet, K::BaseColorA), min_height44(), min_width44(),
                              F::States({{S::NormalState, {}}, {S::DisabledState, {grey_out(P::Color)}}})}));
  // Disabled text takes Grey200 and Grey110 here, not the grey_out pair.
  Add(MakeStyle(T::DatePicker,
                {f.Theme(P::TextColor, K::Grey33, K::BaseColorA), F::Named(P::BackgroundColor, transparent), font(),
                 size14(), min_height44(), min_width44(),
                 F::States({{S::NormalState, {}},
                            {S::DisabledState, {f.Theme(P::TextColor, K::Grey200, K::Grey110)}}})}));

  // 8-14: editor, entry, image button, labels, picker.
  for (const ElementType* input : {&T::Editor, &T::Entry}) {
    // Each pass builds a separate style with its own bindings; the two kinds have equal settings
    // but share no style object.
    Add(MakeStyle(*input,
                  {f.Theme(P::TextColor, K::BaseColorB, K::BaseColorA), F::Named(P::BackgroundColor, transparent),
                   font(), size14(), f.Theme(P::PlaceholderColor, K::Grey200, K::Grey110), min_height44(),
                   min_width44(), F::States({{S::NormalState, {}}, {S::DisabledState, {grey_out(P::TextColor)}}})}));
  }
  // Disabled is shown by halving the opacity, from 1.0 to 0.5, since there is no text colour to
  // grey out. PointerOver has no setters but is still listed, so the state exists by name.
  Add(MakeStyle(T::ImageButton,
                {F::Plain(P::Opacity, 1.0), F::Named(P::BorderColor, transparent), F::Plain(P::BorderWidth, 0.0),
                 F::Plain(P::CornerRadius, 0), min_height44(), min_width44(),
                 F::States({{S::NormalState, {}},
                            {S::DisabledState, {F::Plain(P::Opacity, 0.5)}},
                            {S::PointerOverState, {}}})}));
  Add(MakeStyle(T::Label, {F::Named(P::TextColor, K::BaseColorA), F::Named(P::BackgroundColor, transparent), font(),
                           size14(),
                           F::States({{S::NormalState, {}}, {S::DisabledState, {f.Lookup(P::TextColor, K::Grey110)}}})}));
  // Both titles differ in size alone. They set neither a font family nor a background nor visual
  // states, so those are not to be expected from the keyed style.
  const auto title = [&](double size) {
    return MakeStyle(T::Label, {f.Theme(P::TextColor, K::NightIndigo, K::BaseColorA), F::Plain(P::FontSize, size),
                                F::Plain(P::HorizontalOptions, LayoutOptions::Center),
                                F::Plain(P::HorizontalTextAlignment, TextAlignment::Center)});
  };
  // Stored under a key, so the title styles are found by name and the implicit Label style above
  // stays the one found by kind.
  Add(std::string(StyleKeys::TitleLargeStyle), title(32.0));
  Add(std::string(StyleKeys::TitleMediumStyle), title(24.0));
  Add(MakeStyle(T::Picker, {f.Theme(P::TextColor, K::Grey33, K::BaseColorA), f.Theme(P::TitleColor, K::Grey33, K::Grey200),
                            F::Named(P::BackgroundColor, transparent), font(), size14(), min_height44(), min_width44(),
                            F::States({{S::NormalState, {}},
                                       {S::DisabledState, {grey_out(P::TextColor), grey_out(P::TitleColor)}}})}));

  // 15-21: progress, radio, refresh, search, shadow, slider.
  Add(MakeStyle(T::ProgressBar,
                {F::Rgb(P::ProgressColor, 108, 92, 231),
                 F::States({{S::NormalState, {}}, {S::DisabledState, {f.Lookup(P::ProgressColor, K::Grey64)}}})}));
  Add(MakeStyle(T::RadioButton,
                {F::Named(P::BackgroundColor, transparent), f.Theme(P::TextColor, K::BaseColorB, K::BaseColorA), font(),
                 size14(), min_height44(), min_width44(),
                 F::States({{S::NormalState, {}}, {S::DisabledState, {grey_out(P::TextColor)}}})}));
  Add(MakeStyle(T::RefreshView, {f.Theme(P::RefreshColor, K::Grey33, K::Grey200)}));
  // At rest the placeholder is the same grey in both themes; when disabled it switches to the
  // themed pair, along with the text.
  Add(MakeStyle(T::SearchBar,
                {f.Theme(P::TextColor, K::Grey33, K::BaseColorA), f.Lookup(P::PlaceholderColor, K::Grey110),
                 f.Lookup(P::CancelButtonColor, K::Grey110), F::Named(P::BackgroundColor, transparent), font(),
                 size14(), min_height44(), min_width44(),
                 F::States({{S::NormalState, {}},
                            {S::DisabledState, {grey_out(P::TextColor), grey_out(P::PlaceholderColor)}}})}));
  // Six setters against the search bar's nine: no cancel button colour and no minimum size.
  Add(MakeStyle(T::SearchHandler,
                {f.Theme(P::TextColor, K::Grey33, K::BaseColorA), f.Lookup(P::PlaceholderColor, K::Grey110),
                 F::Named(P::BackgroundColor, transparent), font(), size14(),
                 F::States({{S::NormalState, {}},
                            {S::DisabledState, {grey_out(P::TextColor), grey_out(P::PlaceholderColor)}}})}));
  // Radius and opacity are floats here, unlike the double opacity of the image button. The brush
  // names one key for both themes and still goes through a binding, so it counts as two palette
  // look-ups.
  Add(MakeStyle(T::Shadow, {F::Plain(P::Radius, 15.0f), F::Plain(P::Opacity, 0.5f),
                            f.Theme(P::Brush, K::BaseColorA, K::BaseColorA), F::Plain(P::Offset, Point{10, 10})}));
  // Disabled replaces all three colours, so neither the tracks nor the thumb keep their accent.
  Add(MakeStyle(T::Slider,
                {f.Theme(P::MinimumTrackColor, K::Violet, K::BaseColorA),
                 f.Theme(P::MaximumTrackColor, K::Grey200, K::Grey64), f.Theme(P::ThumbColor, K::Violet, K::BaseColorA),
                 F::States({{S::NormalState, {}},
                            {S::DisabledState,
                             {grey_out(P::MinimumTrackColor), grey_out(P::MaximumTrackColor), grey_out(P::ThumbColor)}}})}));

  // 22-28: swipe items, switch, time picker, page containers. Swipe items
  // rather than spans: a span background would paint a box behind the welcome
  // text on the translucent window.
  Add(MakeStyle(T::SwipeItem, {f.Theme(P::BackgroundColor, K::BaseColorA, K::BaseColorB)}));
  // On changes track and thumb, Off only the thumb. In the dark theme a switched-on track is
  // Grey200 instead of the base BaseColorA, and a switched-off thumb is Grey110.
  Add(MakeStyle(T::Switch,
                {f.Theme(P::OnColor, K::Violet, K::BaseColorA), f.Lookup(P::ThumbColor, K::BaseColorA),
                 F::States({{S::NormalState, {}},
                            {S::DisabledState, {grey_out(P::OnColor), grey_out(P::ThumbColor)}},
                            {S::OnState,
                             {f.Theme(P::OnColor, K::VioletPale, K::Grey200), f.Theme(P::ThumbColor, K::Violet, K::BaseColorA)}},
                            {S::OffState, {f.Theme(P::ThumbColor, K::Grey145, K::Grey110)}}})}));
  Add(MakeStyle(T::TimePicker,
                {f.Theme(P::TextColor, K::Grey33, K::BaseColorA), F::Named(P::BackgroundColor, transparent), font(),
                 size14(), min_height44(), min_width44(),
                 F::States({{S::NormalState, {}}, {S::DisabledState, {grey_out(P::TextColor)}}})}));
  // Applies to derived kinds, which is how InstallationPage gets its background from here.
  Add(MakeStyle(T::ContentPage,
                {F::Plain(P::Padding, Thickness(0)), f.Theme(P::BackgroundColor, K::BaseColorA, K::NearBlack)},
                /*apply_to_derived_types=*/true));
  // Also applies to derived kinds, so AppShell is covered. The property names carry the shell
  // prefix because they are attached to the shell, and the shadow flag is stored as a bool.
  Add(MakeStyle(T::Shell,
                {f.Theme(P::ShellBackgroundColor, K::BaseColorA, K::NearBlack),
                 f.Theme(P::ShellForegroundColor, K::BaseColorB, K::VioletSoft),
                 f.Theme(P::ShellTitleColor, K::BaseColorB, K::VioletSoft),
                 f.Theme(P::ShellDisabledColor, K::Grey200, K::Grey20),
                 f.Theme(P::ShellUnselectedColor, K::Grey200, K::Grey200), F::Plain(P::ShellNavBarHasShadow, false),
                 f.Theme(P::ShellTabBarBackgroundColor, K::BaseColorA, K::BaseColorB),
                 f.Theme(P::ShellTabBarForegroundColor, K::Magenta, K::BaseColorA),
                 f.Theme(P::ShellTabBarTitleColor, K::Magenta, K::BaseColorA),
                 f.Theme(P::ShellTabBarUnselectedColor, K::Grey33, K::Grey200)},
                /*apply_to_derived_types=*/true));
  // This style and the next leave the derived-types flag off, unlike the content page and the
  // shell.
  Add(MakeStyle(T::NavigationPage, {f.Theme(P::BarBackgroundColor, K::BaseColorA, K::NearBlack),
                                    f.Theme(P::BarTextColor, K::Grey200, K::BaseColorA),
                                    f.Theme(P::IconColor, K::Grey200, K::BaseColorA)}));
  Add(MakeStyle(T::TabbedPage, {f.Theme(P::BarBackgroundColor, K::BaseColorA, K::Grey20),
                                f.Theme(P::BarTextColor, K::Magenta, K::BaseColorA),
                                f.Theme(P::UnselectedTabColor, K::Grey200, K::Grey20),
                                f.Theme(P::SelectedTabColor, K::Grey20, K::Grey200)}));
}

}  // namespace Quarn
