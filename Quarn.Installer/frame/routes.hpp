#pragma once
// The fixed texts of the window frame: route names, the navigation strings the
// pages use, the error route's parameters, titles and the window's size.
// Every writer and reader uses these constants.

#include <string_view>

namespace Quarn {

// The shell's two contents (the first is shown when the window opens) and
// the two global routes.
inline constexpr std::string_view ShellContent1Route = "splash";
inline constexpr std::string_view ShellContent2Route = "setup";
inline constexpr std::string_view GlobalRoute1 = "installation";
inline constexpr std::string_view GlobalRoute2 = "failure";

// Navigation strings: "//" and a route name; each differs from every route name.
inline constexpr std::string_view SetupRoute = "//setup";
inline constexpr std::string_view InstallRoute = "//installation";
inline constexpr std::string_view ErrorRoute = "//failure";

// The error route's parameters; the error page has properties of these names.
inline constexpr std::string_view ErrorMessageParameter = "errorMessage";
inline constexpr std::string_view ErrorDetailsParameter = "errorDetails";

inline constexpr std::string_view ShellTitleText = "Quarn Installer";
inline constexpr std::string_view ShellContent1Title = "Welcome";
inline constexpr std::string_view ShellContent2Title = "Setup";

inline constexpr int WindowWidth = 600;
inline constexpr int WindowHeight = 300;

}  // namespace Quarn
