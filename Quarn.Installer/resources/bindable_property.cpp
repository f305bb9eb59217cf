/*
 * Keeps the table of properties that can be found by name. KnownProperties exposes the table and
 * FindProperty searches it, both returning the addresses that identify the properties.
 */
#include "Quarn.Installer/resources/bindable_property.hpp"

namespace Quarn::Ui {

namespace {
using namespace Props;
// Maintained by hand: a property declared in Props but not listed here cannot be found by name.
constexpr const BindableProperty* kKnown[] = {
    &BackgroundColor, &Opacity, &MinimumHeightRequest, &MinimumWidthRequest, &HorizontalOptions,
    &Padding, &TextColor, &FontFamily, &FontSize, &HorizontalTextAlignment, &PlaceholderColor,
    &TitleColor, &CancelButtonColor, &Color, &IndicatorColor, &SelectedIndicatorColor, &BorderColor,
    &BorderWidth, &CornerRadius, &ProgressColor, &RefreshColor, &MinimumTrackColor,
    &MaximumTrackColor, &ThumbColor, &OnColor, &Stroke, &StrokeShape, &StrokeThickness, &Radius,
    &Brush, &Offset, &ShellBackgroundColor, &ShellForegroundColor, &ShellTitleColor,
    &ShellDisabledColor, &ShellUnselectedColor, &ShellNavBarHasShadow, &ShellTabBarBackgroundColor,
    &ShellTabBarForegroundColor, &ShellTabBarTitleColor, &ShellTabBarUnselectedColor,
    &BarBackgroundColor, &BarTextColor, &IconColor, &SelectedTabColor, &UnselectedTabColor,
    &VisualStateGroups};
}  // namespace

// The span views static storage, so it stays valid after the call.
std::span<const BindableProperty* const> KnownProperties() { return kKnown; }

const BindableProperty* FindProperty(std::string_view name) {
  for (const BindableProperty* property : kKnown) {
    // The match is exact and includes any owner prefix: "NavigationPage.IconColor" finds
    // IconColor, while "IconColor" alone yields null.
    if (property->Name() == name) return property;
  }
  return nullptr;
}

}  // namespace Quarn::Ui
