#pragma once
// The application's resources: the palette and the style dictionary merged in
// that order, then the application's own 13 keyed colours and brushes, the
// only keys the pages look up.
//
// The installer's App (a Ui::Application) runs, in its constructor:
//
//   AppResources::InitializeComponent(*this);   // resources complete first
//   SetUserAppTheme(Ui::AppTheme::Dark);        // then the dark theme, once
//   ...routes...
//
// AppResources::InstallLook(app) does the first two steps in that order. A
// failure while building propagates (the toolkit's duplicate-key and
// missing-key errors); with the tables here neither can happen.

#include <array>
#include <string_view>

#include "Quarn.Installer/resources/application.hpp"

namespace Quarn {

namespace AppKeys {
inline constexpr std::string_view AccentColor = "AccentColor";
inline constexpr std::string_view AccentDeepColor = "AccentDeepColor";
inline constexpr std::string_view AccentDarkColor = "AccentDarkColor";
inline constexpr std::string_view SurfaceColor = "SurfaceColor";
inline constexpr std::string_view HairlineColor = "HairlineColor";
inline constexpr std::string_view ProgressFillBrush = "ProgressFillBrush";
inline constexpr std::string_view ButtonGradientBrush = "ButtonGradientBrush";
inline constexpr std::string_view BadgeStrokeBrush = "BadgeStrokeBrush";
inline constexpr std::string_view BadgeBackgroundBrush = "BadgeBackgroundBrush";
inline constexpr std::string_view ProgressSweepBrush = "ProgressSweepBrush";
inline constexpr std::string_view AccentBrush = "AccentBrush";
inline constexpr std::string_view AccentDeepBrush = "AccentDeepBrush";
inline constexpr std::string_view ErrorBrush = "ErrorBrush";

// The 13 keys in the order they are added.
inline constexpr std::array<std::string_view, 13> All{
    AccentColor,       AccentDeepColor,     AccentDarkColor,  SurfaceColor,         HairlineColor,
    ProgressFillBrush, ButtonGradientBrush, BadgeStrokeBrush, BadgeBackgroundBrush, ProgressSweepBrush,
    AccentBrush,       AccentDeepBrush,     ErrorBrush};
}  // namespace AppKeys

namespace AppResources {

// Where the two merged dictionaries record they came from.
inline constexpr std::string_view ColorResourcesSource = "Resources/Styles/ColorResources";
inline constexpr std::string_view StyleResourcesSource = "Resources/Styles/StyleResources";

// Builds the application's resource dictionary, in this order: installs it
// empty; merges a new palette; merges a new style dictionary, built against
// the application resources; adds the 13 application entries; installs the
// same dictionary once more.
void InitializeComponent(Ui::Application& app);

// InitializeComponent, then the dark theme.
void InstallLook(Ui::Application& app);

}  // namespace AppResources
}  // namespace Quarn
