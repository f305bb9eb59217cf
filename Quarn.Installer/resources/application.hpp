#pragma once
// The toolkit's application object, as far as looks go: its resources and its
// theme. The installer's App derives from it (see app_resources.hpp for the
// order its constructor follows). UI thread only.

#include <memory>

#include "Quarn.Installer/resources/resource_dictionary.hpp"
#include "Quarn.Installer/resources/value.hpp"

namespace Quarn::Ui {

class Application {
 public:
  Application() = default;
  virtual ~Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Null until the application installs its dictionary.
  const std::shared_ptr<ResourceDictionary>& Resources() const { return resources_; }
  void SetResources(std::shared_ptr<ResourceDictionary> resources) { resources_ = std::move(resources); }

  // The theme the application asks for; Unspecified follows the platform.
  AppTheme UserAppTheme() const { return user_theme_; }
  void SetUserAppTheme(AppTheme theme) { user_theme_ = theme; }
  // The system's theme (Unspecified when unknown).
  AppTheme PlatformAppTheme() const { return platform_theme_; }
  void SetPlatformAppTheme(AppTheme theme) { platform_theme_ = theme; }
  // The theme in effect: the user theme when set, else the platform's, else
  // light. Theme bindings resolve against it.
  AppTheme RequestedTheme() const;

 private:
  std::shared_ptr<ResourceDictionary> resources_;
  AppTheme user_theme_ = AppTheme::Unspecified;
  AppTheme platform_theme_ = AppTheme::Unspecified;
};

}  // namespace Quarn::Ui
