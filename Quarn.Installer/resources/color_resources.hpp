#pragma once
// The installer's palette: 19 keyed colours, then 13 keyed solid brushes whose
// colours are looked up from the colours already added. Each key holds one
// object; every look-up of a key hands out that same object.

#include <string_view>

#include "Quarn.Installer/resources/resource_dictionary.hpp"

namespace Quarn {

namespace PaletteKeys {
inline constexpr std::string_view Violet = "Violet";
inline constexpr std::string_view VioletLight = "VioletLight";
inline constexpr std::string_view Charcoal = "Charcoal";
inline constexpr std::string_view VioletPale = "VioletPale";
inline constexpr std::string_view VioletSoft = "VioletSoft";
inline constexpr std::string_view Indigo = "Indigo";
// These two keys are the toolkit's names of the named colours they hold.
inline constexpr std::string_view BaseColorA = Ui::NamedColors::WhiteName;
inline constexpr std::string_view BaseColorB = Ui::NamedColors::BlackName;
inline constexpr std::string_view Magenta = "Magenta";
inline constexpr std::string_view NightIndigo = "NightIndigo";
inline constexpr std::string_view NearBlack = "NearBlack";
inline constexpr std::string_view Grey225 = "Grey225";
inline constexpr std::string_view Grey200 = "Grey200";
inline constexpr std::string_view Grey172 = "Grey172";
inline constexpr std::string_view Grey145 = "Grey145";
inline constexpr std::string_view Grey110 = "Grey110";
inline constexpr std::string_view Grey64 = "Grey64";
inline constexpr std::string_view Grey33 = "Grey33";
inline constexpr std::string_view Grey20 = "Grey20";

inline constexpr std::string_view VioletBrush = "VioletBrush";
inline constexpr std::string_view VioletPaleBrush = "VioletPaleBrush";
inline constexpr std::string_view IndigoBrush = "IndigoBrush";
inline constexpr std::string_view BaseColorABrush = "WhiteBrush";
inline constexpr std::string_view BaseColorBBrush = "BlackBrush";
inline constexpr std::string_view Grey225Brush = "Grey225Brush";
inline constexpr std::string_view Grey200Brush = "Grey200Brush";
inline constexpr std::string_view Grey172Brush = "Grey172Brush";
inline constexpr std::string_view Grey145Brush = "Grey145Brush";
inline constexpr std::string_view Grey110Brush = "Grey110Brush";
inline constexpr std::string_view Grey64Brush = "Grey64Brush";
inline constexpr std::string_view Grey33Brush = "Grey33Brush";
inline constexpr std::string_view Grey20Brush = "Grey20Brush";
}  // namespace PaletteKeys

class ColorResources : public Ui::ResourceDictionary {
 public:
  ColorResources() { InitializeComponent(); }

 private:
  // All colours first, then each brush from a look-up in this dictionary.
  void InitializeComponent();
};

}  // namespace Quarn
