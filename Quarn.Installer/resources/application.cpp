/*
 * Works out the theme in effect on each call, so a later theme change needs no refresh.
 */
#include "Quarn.Installer/resources/application.hpp"

namespace Quarn::Ui {

AppTheme Application::RequestedTheme() const {
  if (user_theme_ != AppTheme::Unspecified) return user_theme_;
  if (platform_theme_ != AppTheme::Unspecified) return platform_theme_;
  return AppTheme::Light;
}

}  // namespace Quarn::Ui
