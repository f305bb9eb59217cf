#pragma once
// The values that styles, setters and resource dictionaries hold: one small
// variant over the toolkit's value kinds. Objects whose identity matters
// (colours, brushes, shapes, theme bindings, state groups, styles) are held by
// shared pointer; plain values by value.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Quarn.Installer/resources/color.hpp"

namespace Quarn::Ui {

enum class AppTheme { Unspecified = 0, Light = 1, Dark = 2 };

struct Thickness {
  double Left = 0;
  double Top = 0;
  double Right = 0;
  double Bottom = 0;

  Thickness() = default;
  explicit Thickness(double uniform) : Left(uniform), Top(uniform), Right(uniform), Bottom(uniform) {}
  Thickness(double left, double top, double right, double bottom)
      : Left(left), Top(top), Right(right), Bottom(bottom) {}
  friend bool operator==(const Thickness&, const Thickness&) = default;
};

struct Point {
  double X = 0;
  double Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

enum class LayoutOptions { Start, Center, End, Fill };
enum class TextAlignment { Start = 0, Center = 1, End = 2 };

struct SolidColorBrush {
  ColorRef Color;
};

struct GradientStop {
  ColorRef Color;
  float Offset = 0;
};

// Points are relative to the painted element, 0..1 on each axis.
struct LinearGradientBrush {
  Point StartPoint;
  Point EndPoint;
  std::vector<GradientStop> GradientStops;
};

// The toolkit's rectangle shape, as a value of a shape property.
struct RectangleShape {
  double RadiusX = 0;
  double RadiusY = 0;
};

// A colour per theme, without a default: Dark under the dark theme, Light
// under any other. The keys record which palette entries the two colours were
// looked up from (empty when a colour was given directly).
struct AppThemeBinding {
  ColorRef Light;
  ColorRef Dark;
  std::string LightKey;
  std::string DarkKey;

  const ColorRef& For(AppTheme theme) const { return theme == AppTheme::Dark ? Dark : Light; }
};

struct VisualStateGroupList;
class Style;

using PropertyValue =
    std::variant<std::monostate, double, float, int, bool, std::string, ColorRef, Thickness, Point,
                 LayoutOptions, TextAlignment, std::shared_ptr<const SolidColorBrush>,
                 std::shared_ptr<const LinearGradientBrush>, std::shared_ptr<const RectangleShape>,
                 std::shared_ptr<const AppThemeBinding>, std::shared_ptr<const VisualStateGroupList>,
                 std::shared_ptr<const Style>>;

}  // namespace Quarn::Ui
