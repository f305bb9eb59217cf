#pragma once
// The properties that styles set, identified by address like element kinds.
// Each carries the name under which QML and the pages ask for it; attached
// properties of the shell, the navigation page and the visual-state manager
// carry their owner's name as a prefix.

#include <span>
#include <string_view>

namespace Quarn::Ui {

class BindableProperty {
 public:
  constexpr explicit BindableProperty(std::string_view name) : name_(name) {}
  BindableProperty(const BindableProperty&) = delete;
  BindableProperty& operator=(const BindableProperty&) = delete;
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

namespace Props {
// Visual-element properties (BackgroundColor also stands for the own
// background colour of spans, swipe items and search handlers: an element is
// only ever one of those kinds, so one name serves).
inline constexpr BindableProperty BackgroundColor{"BackgroundColor"};
inline constexpr BindableProperty Opacity{"Opacity"};
inline constexpr BindableProperty MinimumHeightRequest{"MinimumHeightRequest"};
inline constexpr BindableProperty MinimumWidthRequest{"MinimumWidthRequest"};
inline constexpr BindableProperty HorizontalOptions{"HorizontalOptions"};
inline constexpr BindableProperty Padding{"Padding"};
// Text.
inline constexpr BindableProperty TextColor{"TextColor"};
inline constexpr BindableProperty FontFamily{"FontFamily"};
inline constexpr BindableProperty FontSize{"FontSize"};
inline constexpr BindableProperty HorizontalTextAlignment{"HorizontalTextAlignment"};
inline constexpr BindableProperty PlaceholderColor{"PlaceholderColor"};
inline constexpr BindableProperty TitleColor{"TitleColor"};
inline constexpr BindableProperty CancelButtonColor{"CancelButtonColor"};
// Controls.
inline constexpr BindableProperty Color{"Color"};
inline constexpr BindableProperty IndicatorColor{"IndicatorColor"};
inline constexpr BindableProperty SelectedIndicatorColor{"SelectedIndicatorColor"};
inline constexpr BindableProperty BorderColor{"BorderColor"};
inline constexpr BindableProperty BorderWidth{"BorderWidth"};
inline constexpr BindableProperty CornerRadius{"CornerRadius"};
inline constexpr BindableProperty ProgressColor{"ProgressColor"};
inline constexpr BindableProperty RefreshColor{"RefreshColor"};
inline constexpr BindableProperty MinimumTrackColor{"MinimumTrackColor"};
inline constexpr BindableProperty MaximumTrackColor{"MaximumTrackColor"};
inline constexpr BindableProperty ThumbColor{"ThumbColor"};
inline constexpr BindableProperty OnColor{"OnColor"};
// Border and shadow.
inline constexpr BindableProperty Stroke{"Stroke"};
inline constexpr BindableProperty StrokeShape{"StrokeShape"};
inline constexpr BindableProperty StrokeThickness{"StrokeThickness"};
inline constexpr BindableProperty Radius{"Radius"};
inline constexpr BindableProperty Brush{"Brush"};
inline constexpr BindableProperty Offset{"Offset"};
// Page containers.
inline constexpr BindableProperty ShellBackgroundColor{"Shell.BackgroundColor"};
inline constexpr BindableProperty ShellForegroundColor{"Shell.ForegroundColor"};
inline constexpr BindableProperty ShellTitleColor{"Shell.TitleColor"};
inline constexpr BindableProperty ShellDisabledColor{"Shell.DisabledColor"};
inline constexpr BindableProperty ShellUnselectedColor{"Shell.UnselectedColor"};
inline constexpr BindableProperty ShellNavBarHasShadow{"Shell.NavBarHasShadow"};
inline constexpr BindableProperty ShellTabBarBackgroundColor{"Shell.TabBarBackgroundColor"};
inline constexpr BindableProperty ShellTabBarForegroundColor{"Shell.TabBarForegroundColor"};
inline constexpr BindableProperty ShellTabBarTitleColor{"Shell.TabBarTitleColor"};
inline constexpr BindableProperty ShellTabBarUnselectedColor{"Shell.TabBarUnselectedColor"};
inline constexpr BindableProperty BarBackgroundColor{"BarBackgroundColor"};
inline constexpr BindableProperty BarTextColor{"BarTextColor"};
inline constexpr BindableProperty IconColor{"NavigationPage.IconColor"};
inline constexpr BindableProperty SelectedTabColor{"SelectedTabColor"};
inline constexpr BindableProperty UnselectedTabColor{"UnselectedTabColor"};
// The visual-state groups of an element (attached, set by styles).
inline constexpr BindableProperty VisualStateGroups{"VisualStateManager.VisualStateGroups"};
}  // namespace Props

// Every property above.
std::span<const BindableProperty* const> KnownProperties();
// The known property of that exact name, or null.
const BindableProperty* FindProperty(std::string_view name);

}  // namespace Quarn::Ui
