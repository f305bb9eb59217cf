/*
 * Checks the finished look of the application: which dictionaries are merged and in what order,
 * which keys and values the application adds, and which theme takes effect. Most tests build a
 * fresh Application with InitializeComponent and read it back through its dictionary. Colours are
 * compared in two ways, by value for what is painted and by pointer for whether two entries share
 * one colour object. The last test covers the failure when styles cannot reach the palette.
 */
#include "Quarn.Installer/resources/app_resources.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Quarn.Installer/resources/color_resources.hpp"
#include "Quarn.Installer/resources/style_resources.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn {
namespace {

using namespace Ui;
namespace K = AppKeys;

// Dereferences the shared colour, so comparisons with the result are by value. Alpha defaults to
// 255, fully opaque.
Color Rgba(int r, int g, int b, int a = 255) { return *ColorFromRgba(r, g, b, a); }

TEST(AppResources, MergesPaletteThenStylesThenAddsItsOwnThirteenEntries) {
  Application app;
  AppResources::InitializeComponent(app);
  const auto& resources = app.Resources();
  ASSERT_NE(resources, nullptr);
  const auto& merged = resources->MergedDictionaries();
  // Asserted, not just expected, because the lines below index both elements.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_NE(dynamic_cast<const ColorResources*>(merged[0].get()), nullptr);
  EXPECT_EQ(merged[0]->Source(), AppResources::ColorResourcesSource);
  EXPECT_NE(dynamic_cast<const StyleResources*>(merged[1].get()), nullptr);
  EXPECT_EQ(merged[1]->Source(), AppResources::StyleResourcesSource);
  // Equal sizes are required before the loop, which reads both lists at the same index.
  ASSERT_EQ(resources->Entries().size(), K::All.size());
  for (std::size_t i = 0; i < K::All.size(); ++i) EXPECT_EQ(resources->Entries()[i].Key, K::All[i]);
  // Building the resources leaves the theme alone.
  EXPECT_EQ(app.UserAppTheme(), AppTheme::Unspecified);
}

// Guards against an application key hiding, or being confused with, an entry of a merged
// dictionary.
TEST(AppResources, ApplicationKeysDifferFromEveryDictionaryKey) {
  Application app;
  AppResources::InitializeComponent(app);
  std::set<std::string> dictionary_keys;
  for (const auto& merged : app.Resources()->MergedDictionaries()) {
    for (const auto& entry : merged->Entries()) {
      // An entry may have a key, an implicit target type, or both; implicit ones are recorded
      // under the name of their type.
      if (!entry.Key.empty()) dictionary_keys.insert(entry.Key);
      if (entry.ImplicitType != nullptr) dictionary_keys.insert(std::string(entry.ImplicitType->Name()));
    }
  }
  // The set drops duplicates, so a total of 60 also proves that no name occurs twice across the
  // two dictionaries.
  EXPECT_EQ(dictionary_keys.size(), 32u + 28u);
  for (std::string_view key : K::All) EXPECT_EQ(dictionary_keys.count(std::string(key)), 0u) << key;
}

TEST(AppResources, OwnEntriesHoldTheirColoursAndGradients) {
  Application app;
  AppResources::InitializeComponent(app);
  const ResourceDictionary& r = *app.Resources();
  // These helpers need the key to exist, and std::get throws if the entry holds another kind of
  // value, so the type of each entry is checked too.
  const auto color = [&](std::string_view key) { return std::get<ColorRef>(*r.TryGetValue(key)); };
  const auto solid = [&](std::string_view key) { return std::get<std::shared_ptr<const SolidColorBrush>>(*r.TryGetValue(key)); };
  const auto gradient = [&](std::string_view key) {
    return std::get<std::shared_ptr<const LinearGradientBrush>>(*r.TryGetValue(key));
  };
  EXPECT_EQ(*color(K::AccentColor), Rgba(155, 140, 255));
  EXPECT_EQ(*color(K::AccentDeepColor), Rgba(108, 92, 231));
  EXPECT_EQ(*color(K::AccentDarkColor), Rgba(90, 75, 214));
  EXPECT_EQ(*color(K::SurfaceColor), Rgba(28, 28, 30));
  EXPECT_EQ(*color(K::HairlineColor), Rgba(255, 255, 255, 31));
  // The byte alpha becomes a fraction: 31 / 255 = 0.12157, within 0.0001 of the expected 0.1216.
  EXPECT_NEAR(color(K::HairlineColor)->Alpha, 0.1216, 1e-4);
  // The accent brushes paint the keyed colour objects themselves.
  EXPECT_EQ(solid(K::AccentBrush)->Color, color(K::AccentColor));
  // Compares pointers, unlike the dereferenced checks: an equal colour in a separate object would
  // fail.
  EXPECT_EQ(solid(K::AccentDeepBrush)->Color, color(K::AccentDeepColor));
  EXPECT_EQ(*solid(K::ErrorBrush)->Color, Rgba(229, 62, 62));

  struct Stop {
    Color color;
    float offset;
  };
  struct Row {
    std::string_view key;
    Point start, end;
    std::vector<Stop> stops;
  };
  // Expected geometry and stops, written out again here instead of read from the code under test,
  // so a changed number there shows up as a failure.
  const Row rows[] = {
      {K::ProgressFillBrush, {0, 0}, {1, 0}, {{Rgba(155, 140, 255), 0}, {Rgba(108, 92, 231), 1}}},
      {K::ButtonGradientBrush, {0, 0}, {0, 1}, {{Rgba(132, 117, 242), 0}, {Rgba(94, 78, 214), 1}}},
      {K::BadgeStrokeBrush, {0, 0}, {1, 1}, {{Rgba(169, 155, 255, 102), 0}, {Rgba(255, 255, 255, 31), 1}}},
      {K::BadgeBackgroundBrush, {0, 0}, {0, 1}, {{Rgba(38, 38, 43), 0}, {Rgba(22, 22, 24), 1}}},
      {K::ProgressSweepBrush, {0, 0}, {1, 0},
       {{Rgba(255, 255, 255, 0), 0}, {Rgba(255, 255, 255, 77), 0.5f}, {Rgba(255, 255, 255, 0), 1}}},
  };
  for (const Row& row : rows) {
    // Names the brush in failure messages, as the checks are shared by all rows.
    SCOPED_TRACE(std::string(row.key));
    const auto brush = gradient(row.key);
    EXPECT_EQ(brush->StartPoint, row.start);
    EXPECT_EQ(brush->EndPoint, row.end);
    // Stops this test on a mismatch, since the loop would otherwise index past the shorter list.
    ASSERT_EQ(brush->GradientStops.size(), row.stops.size());
    for (std::size_t i = 0; i < row.stops.size(); ++i) {
      EXPECT_EQ(*brush->GradientStops[i].Color, row.stops[i].color);
      EXPECT_EQ(brush->GradientStops[i].Offset, row.stops[i].offset);
      // Stops are colour objects of their own, even where a keyed colour has the same value.
      EXPECT_NE(brush->GradientStops[i].Color, color(K::AccentColor));
      // The progress fill shows why pointers are compared: its last stop equals the deep accent
      // (108, 92, 231) in value yet must be another object.
      EXPECT_NE(brush->GradientStops[i].Color, color(K::AccentDeepColor));
    }
  }
}

TEST(AppResources, InstallLookSelectsTheDarkThemeWhateverThePlatformTheme) {
  // Light is the telling case: the user theme must override a platform theme that disagrees with
  // it.
  for (AppTheme platform : {AppTheme::Unspecified, AppTheme::Light, AppTheme::Dark}) {
    Application app;
    app.SetPlatformAppTheme(platform);
    AppResources::InstallLook(app);
    EXPECT_EQ(app.UserAppTheme(), AppTheme::Dark);
    EXPECT_EQ(app.RequestedTheme(), AppTheme::Dark);
  }
  // Without a user theme the platform decides, and with neither set the result falls back to
  // light.
  Application plain;
  EXPECT_EQ(plain.RequestedTheme(), AppTheme::Light);
  plain.SetPlatformAppTheme(AppTheme::Dark);
  EXPECT_EQ(plain.RequestedTheme(), AppTheme::Dark);
}

TEST(AppResources, StylesBuiltWhereThePaletteIsNotReachableFail) {
  // An empty dictionary stands in for the application resources, so the first palette look-up made
  // by the styles finds nothing and the constructor throws.
  ResourceDictionary without_palette;
  EXPECT_THROW(StyleResources styles(&without_palette), TolvarExpress::Core::ArgumentException);
}

}  // namespace
}  // namespace Quarn
