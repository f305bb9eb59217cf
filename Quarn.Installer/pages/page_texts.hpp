#pragma once
// Fixed texts the splash, welcome and error pages show (and the font
// families their labels use); each is used wherever
// its page names it and nowhere else.

#include <string_view>

namespace Quarn::PageTexts {

// Shared by the splash, welcome and installation pages.
inline constexpr std::string_view AppTitleText = "Quarn";
inline constexpr std::string_view LogoImageFile = "quarn_logo.png";
// Font families of the pages' labels: families the platform provides by name,
// not the fonts the application registers for the control styles.
inline constexpr std::string_view PageFontFamily = "DejaVu Sans";
inline constexpr std::string_view DetailFontFamily = "DejaVu Sans Mono";

// Welcome page.
inline constexpr std::string_view VersionTextPrefix = "Version ";
inline constexpr std::string_view WelcomeIntroText = "Quarn will be installed in your home folder and kept up to date.";
inline constexpr std::string_view WelcomeBullet1Text = "Only the parts that change are downloaded.";
inline constexpr std::string_view WelcomeBullet2Text = "Every update is verified before it is applied.";
inline constexpr std::string_view FooterText = "By installing you agree to the ";
inline constexpr std::string_view FooterLinkText = "terms of use";
inline constexpr std::string_view InstallButtonText = "Install";
inline constexpr std::string_view InfoAlertTitle = "Terms of use";
inline constexpr std::string_view InfoAlertMessage =
    "Quarn is installed for your user only. Crash reports are sent only after you start the installation.";
inline constexpr std::string_view InfoAlertDismiss = "OK";

// Error page.
inline constexpr std::string_view NoErrorText = "No error details are available.";
inline constexpr std::string_view CopyDetailsText = "Copy details";
inline constexpr std::string_view CopiedText = "Copied";
inline constexpr std::string_view ErrorIconGlyph = "!";
inline constexpr std::string_view ErrorTitleText = "Installation failed";
inline constexpr std::string_view ErrorSubtitleText = "Quarn could not be installed or updated.";
inline constexpr std::string_view CloseButtonText = "Close";

}  // namespace Quarn::PageTexts
