#pragma once
// The installer's control style dictionary: 28 styles, 26 implicit (found by
// their target kind) and 2 keyed. Built once, while the application builds its
// resources: every palette look-up is resolved then, against the dictionary
// itself and then the application resources, where the merged palette
// answers. Styles are fixed once added.

#include <string_view>

#include "Quarn.Installer/resources/resource_dictionary.hpp"

namespace Quarn {

namespace StyleKeys {
inline constexpr std::string_view TitleLargeStyle = "TitleLargeStyle";
inline constexpr std::string_view TitleMediumStyle = "TitleMediumStyle";
}  // namespace StyleKeys

// The names the visual-state manager (style_applier.hpp) enters states by.
namespace VisualStateNames {
inline constexpr std::string_view CommonStatesGroup = "CommonStates";
inline constexpr std::string_view NormalState = "Normal";
inline constexpr std::string_view DisabledState = "Disabled";
inline constexpr std::string_view PointerOverState = "PointerOver";
inline constexpr std::string_view PressedState = "Pressed";
inline constexpr std::string_view OnState = "On";
inline constexpr std::string_view OffState = "Off";
}  // namespace VisualStateNames

// The alias the application registers its first font under; the text styles
// name it as their font family.
inline constexpr std::string_view PrimaryFontAlias = "QuarnText";

// The named colour every page and the shell give themselves as background;
// the styles use it as the background of text controls too.
inline constexpr std::string_view BaseColorC = Ui::NamedColors::TransparentName;

class StyleResources : public Ui::ResourceDictionary {
 public:
  // `outer` is where look-ups continue after this dictionary: the
  // application resources, with the palette already merged.
  explicit StyleResources(const Ui::ResourceDictionary* outer) { InitializeComponent(outer); }

 private:
  void InitializeComponent(const Ui::ResourceDictionary* outer);
};

}  // namespace Quarn
