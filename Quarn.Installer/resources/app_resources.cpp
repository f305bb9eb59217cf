/*
 * Fills the application's resource dictionary and selects its theme. InitializeComponent installs
 * the dictionary first, merges the palette and then the styles, and lets AddOwnEntries append the
 * application's own keys. The order matters because the styles look up palette entries through the
 * application while they are being built. InstallLook adds the dark theme on top.
 */
#include "Quarn.Installer/resources/app_resources.hpp"

#include <memory>
#include <string>

#include "Quarn.Installer/resources/color_resources.hpp"
#include "Quarn.Installer/resources/style_resources.hpp"

namespace Quarn::AppResources {

using namespace Ui;

namespace {

// Makes a new immutable brush on each call. Points are fractions of the painted area: {0, 0} to
// {1, 0} runs left to right, {0, 0} to {0, 1} top to bottom.
std::shared_ptr<const LinearGradientBrush> Gradient(Point start, Point end, std::vector<GradientStop> stops) {
  return std::make_shared<const LinearGradientBrush>(LinearGradientBrush{start, end, std::move(stops)});
}

void AddOwnEntries(ResourceDictionary& resources) {
  namespace K = AppKeys;
  // Kept in locals because the keyed colour and its solid brush must share one object, not just
  // equal values.
  const ColorRef accent = ColorFromRgb(155, 140, 255);
  const ColorRef accent_deep = ColorFromRgb(108, 92, 231);
  resources.Add(std::string(K::AccentColor), accent);
  resources.Add(std::string(K::AccentDeepColor), accent_deep);
  resources.Add(std::string(K::AccentDarkColor), ColorFromRgb(90, 75, 214));
  resources.Add(std::string(K::SurfaceColor), ColorFromRgb(28, 28, 30));
  // Alpha is given as a byte: 31 of 255 is about 12 percent opaque white.
  resources.Add(std::string(K::HairlineColor), ColorFromRgba(255, 255, 255, 31));
  // Gradient stops are colour objects of their own, not the keyed colours.
  resources.Add(std::string(K::ProgressFillBrush),
                Gradient({0, 0}, {1, 0}, {{ColorFromRgb(155, 140, 255), 0}, {ColorFromRgb(108, 92, 231), 1}}));
  resources.Add(std::string(K::ButtonGradientBrush),
                Gradient({0, 0}, {0, 1}, {{ColorFromRgb(132, 117, 242), 0}, {ColorFromRgb(94, 78, 214), 1}}));
  resources.Add(std::string(K::BadgeStrokeBrush),
                Gradient({0, 0}, {1, 1}, {{ColorFromRgba(169, 155, 255, 102), 0}, {ColorFromRgba(255, 255, 255, 31), 1}}));
  resources.Add(std::string(K::BadgeBackgroundBrush),
                Gradient({0, 0}, {0, 1}, {{ColorFromRgb(38, 38, 43), 0}, {ColorFromRgb(22, 22, 24), 1}}));
  // A highlight that fades in and out: clear at both ends and about 30 percent white (77 of 255)
  // in the middle.
  resources.Add(std::string(K::ProgressSweepBrush),
                Gradient({0, 0}, {1, 0},
                         {{ColorFromRgba(255, 255, 255, 0), 0},
                          {ColorFromRgba(255, 255, 255, 77), 0.5f},
                          {ColorFromRgba(255, 255, 255, 0), 1}}));
  // The two accent brushes paint the very keyed colour objects.
  resources.Add(std::string(K::AccentBrush), std::make_shared<const SolidColorBrush>(SolidColorBrush{accent}));
  resources.Add(std::string(K::AccentDeepBrush), std::make_shared<const SolidColorBrush>(SolidColorBrush{accent_deep}));
  resources.Add(std::string(K::ErrorBrush),
                std::make_shared<const SolidColorBrush>(SolidColorBrush{ColorFromRgb(229, 62, 62)}));
}

}  // namespace

void InitializeComponent(Application& app) {
  auto resources = std::make_shared<ResourceDictionary>();
  // Installed while still empty, because app.Resources().get() below would otherwise hand the
  // style dictionary a null pointer.
  app.SetResources(resources);
  resources->AddMergedDictionary(
      ResourceDictionary::SetAndCreateSource<ColorResources>(std::string(ColorResourcesSource)));
  // Built now, so its look-ups reach the palette through the application.
  resources->AddMergedDictionary(ResourceDictionary::SetAndCreateSource<StyleResources>(
      std::string(StyleResourcesSource), app.Resources().get()));
  // Added to the dictionary itself, not to a merged one, so Entries() lists exactly these keys in
  // this order.
  AddOwnEntries(*resources);
  // Stores the same pointer again, so the contents are unaffected.
  app.SetResources(resources);
}

void InstallLook(Application& app) {
  InitializeComponent(app);
  app.SetUserAppTheme(AppTheme::Dark);
}

}  // namespace Quarn::AppResources
