#pragma once
// Colours as the toolkit models them: four single-precision components in
// 0..1. Colours are shared objects: a palette entry hands the very same object
// to every setter that looks its key up, and the toolkit's named colours are
// one object each for the whole process, so identity (pointer equality) is
// meaningful and tested.

#include <memory>
#include <string_view>

namespace Quarn::Ui {

struct Color {
  float Red = 0;
  float Green = 0;
  float Blue = 0;
  float Alpha = 1;

  friend bool operator==(const Color&, const Color&) = default;
};

using ColorRef = std::shared_ptr<const Color>;

// A new colour object whose channels are exactly byte/255 (the nearest float),
// alpha/255 for the alpha channel. Bytes are 0..255.
ColorRef ColorFromRgb(int red, int green, int blue);
ColorRef ColorFromRgba(int red, int green, int blue, int alpha);

// The toolkit's table of named colours: one shared object per name.
namespace NamedColors {
inline constexpr std::string_view WhiteName = "White";
inline constexpr std::string_view BlackName = "Black";
inline constexpr std::string_view TransparentName = "Transparent";

const ColorRef& White();        // (1, 1, 1, 1)
const ColorRef& Black();        // (0, 0, 0, 1)
const ColorRef& Transparent();  // (0, 0, 0, 0)
// The shared object of that name (exact, case-sensitive), or null.
ColorRef Find(std::string_view name);
}  // namespace NamedColors

}  // namespace Quarn::Ui
