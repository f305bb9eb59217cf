/*
 * Turns byte channels into shared, immutable colour objects and serves three named ones from
 * function-local statics. Both factories end in one path that checks each channel and allocates a
 * new object on each call.
 */
#include "Quarn.Installer/resources/color.hpp"

#include <fmt/format.h>

#include "engine/core/exceptions.hpp"

namespace Quarn::Ui {

namespace {
// The range check comes before the division, so -1 or 256 throws instead of giving a component
// outside 0..1; 51 gives 0.2.
float Channel(int byte) {
  if (byte < 0 || byte > 255) {
    throw TolvarExpress::Core::ArgumentOutOfRangeException(
        fmt::format("a colour channel must be 0..255, got {}", byte));
  }
  return static_cast<float>(byte) / 255.0f;
}
}  // namespace

ColorRef ColorFromRgb(int red, int green, int blue) { return ColorFromRgba(red, green, blue, 255); }

ColorRef ColorFromRgba(int red, int green, int blue, int alpha) {
  return std::make_shared<const Color>(Color{Channel(red), Channel(green), Channel(blue), Channel(alpha)});
}

namespace NamedColors {

// The static is built once, on the first call, so the returned reference stays valid until static
// destruction.
const ColorRef& White() {
  static const ColorRef color = std::make_shared<const Color>(Color{1, 1, 1, 1});
  return color;
}

const ColorRef& Black() {
  static const ColorRef color = std::make_shared<const Color>(Color{0, 0, 0, 1});
  return color;
}

const ColorRef& Transparent() {
  static const ColorRef color = std::make_shared<const Color>(Color{0, 0, 0, 0});
  return color;
}

ColorRef Find(std::string_view name) {
  if (name == WhiteName) return White();
  if (name == BlackName) return Black();
  if (name == TransparentName) return Transparent();
  return nullptr;
}

}  // namespace NamedColors
}  // namespace Quarn::Ui
