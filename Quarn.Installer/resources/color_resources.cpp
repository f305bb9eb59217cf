/*
 * Fills the palette while it is being constructed. Colours go in first, and each brush then looks
 * its colour up in the same half-built dictionary. A brush placed before its colour would
 * therefore make the constructor throw ArgumentException.
 */
#include "Quarn.Installer/resources/color_resources.hpp"

#include <memory>

namespace Quarn {

using namespace Ui;
namespace K = PaletteKeys;

void ColorResources::InitializeComponent() {
  struct RgbEntry {
    std::string_view Key;
    int Red, Green, Blue;
  };
  // In the order the entries are added; the two named colours sit at 7 and 8.
  constexpr RgbEntry kFirst[] = {
      {K::Violet, 81, 43, 212},    {K::VioletLight, 172, 153, 234}, {K::Charcoal, 36, 36, 36},
      {K::VioletPale, 223, 216, 247}, {K::VioletSoft, 152, 128, 229}, {K::Indigo, 43, 11, 152},
  };
  constexpr RgbEntry kRest[] = {
      {K::Magenta, 214, 0, 170}, {K::NightIndigo, 25, 6, 73}, {K::NearBlack, 31, 31, 31},
      {K::Grey225, 225, 225, 225}, {K::Grey200, 200, 200, 200}, {K::Grey172, 172, 172, 172},
      {K::Grey145, 145, 145, 145}, {K::Grey110, 110, 110, 110}, {K::Grey64, 64, 64, 64},
      {K::Grey33, 33, 33, 33},     {K::Grey20, 20, 20, 20},
  };
  for (const RgbEntry& e : kFirst) Add(std::string(e.Key), ColorFromRgb(e.Red, e.Green, e.Blue));
  // Taken from the toolkit's table because ColorFromRgb(255, 255, 255) would give an equal but
  // separate object, and pointer comparison with the named colour would fail.
  Add(std::string(K::BaseColorA), NamedColors::Find(K::BaseColorA));
  Add(std::string(K::BaseColorB), NamedColors::Find(K::BaseColorB));
  for (const RgbEntry& e : kRest) Add(std::string(e.Key), ColorFromRgb(e.Red, e.Green, e.Blue));

  struct BrushEntry {
    std::string_view Key;
    std::string_view ColorKey;
  };
  constexpr BrushEntry kBrushes[] = {
      {K::VioletBrush, K::Violet},       {K::VioletPaleBrush, K::VioletPale},
      {K::IndigoBrush, K::Indigo},       {K::BaseColorABrush, K::BaseColorA},
      {K::BaseColorBBrush, K::BaseColorB}, {K::Grey225Brush, K::Grey225},
      {K::Grey200Brush, K::Grey200},     {K::Grey172Brush, K::Grey172},
      {K::Grey145Brush, K::Grey145},     {K::Grey110Brush, K::Grey110},
      {K::Grey64Brush, K::Grey64},       {K::Grey33Brush, K::Grey33},
      {K::Grey20Brush, K::Grey20},
  };
  // The scope holds this dictionary alone, so a brush can only use a colour added above.
  const ResourceDictionary* scope[] = {this};
  for (const BrushEntry& e : kBrushes) {
    // StaticColor returns a reference into the entry vector; it is used up here, before the Add
    // below can reallocate that vector.
    auto brush = std::make_shared<const SolidColorBrush>(SolidColorBrush{StaticColor(scope, e.ColorKey)});
    Add(std::string(e.Key), std::move(brush));
  }
}

}  // namespace Quarn
