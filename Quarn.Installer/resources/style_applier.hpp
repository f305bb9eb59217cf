#pragma once
// Styles an element: answers the value a property of an element shows, from
// the application's resources and theme. The rules, in order of precedence:
//
//   1. a setter of the element's active visual state (the state's value wins
//      while the state lasts, also over a value the element sets itself);
//   2. a value the element sets itself;
//   3. a setter of the element's style;
//   4. nothing: the toolkit's default (ValueSource::Unset).
//
// The element's style is the keyed style it names, else the implicit style
// whose target is its own kind, else the one of the nearest base kind whose
// style applies to derived types. A keyed style replaces the implicit one.
// Theme bindings answer their Dark colour under the dark theme and their
// Light colour under any other, read at each call (so a theme change shows at
// once). Colours set on brush properties (Stroke, Brush) paint as a solid
// brush of that colour; the colour itself is answered.
//
// Visual states: the manager enters "Disabled" while the element is disabled;
// an enabled switch is "On" or "Off" by its position; otherwise "Pressed",
// "PointerOver" or "Normal". A state the style's group lacks is ignored.
//
// Applying makes no look-up into the palette: every value was resolved when
// the style dictionary was built. UI thread only, like the application.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quarn.Installer/resources/application.hpp"

namespace Quarn::Ui {

struct ElementState {
  bool IsEnabled = true;
  bool IsPointerOver = false;
  bool IsPressed = false;
  // Set for switches: on (true) or off (false).
  std::optional<bool> IsToggled;
};

// The element's own values; a property mapped to std::monostate counts as set
// by the element when the caller does not need its value back.
using OwnValues = std::map<const BindableProperty*, PropertyValue>;

struct StyledElement {
  const ElementType* Type = nullptr;
  // The key of the style the element names; empty for its implicit style.
  std::string StyleKey;
  OwnValues Own;
  ElementState State;
};

enum class ValueSource { Unset, Style, Own, VisualState };

struct EffectiveValue {
  ValueSource Source = ValueSource::Unset;
  // Theme bindings already chosen by the theme; std::monostate when Unset.
  PropertyValue Value;
};

class StyleApplier {
 public:
  // The application must outlive the applier and hold its resources.
  explicit StyleApplier(const Application& app) : app_(app) {}

  // The style of an element of `type` (null when none applies). Throws
  // ArgumentException when `style_key` is found nowhere, names no style, or
  // names a style for another kind.
  std::shared_ptr<const Style> StyleFor(const ElementType& type, std::string_view style_key = {}) const;

  // The common state the visual-state manager enters for `state`.
  static std::string_view StateNameFor(const ElementState& state);

  EffectiveValue Resolve(const StyledElement& element, const BindableProperty& property) const;

  // Every property that the element's style or its active state sets, in the
  // style's order (state-only properties after), each resolved as Resolve
  // does. The visual-state property itself is left out.
  std::vector<std::pair<const BindableProperty*, EffectiveValue>> ResolveAll(const StyledElement& element) const;

 private:
  PropertyValue ForTheme(const PropertyValue& value) const;

  const Application& app_;
};

}  // namespace Quarn::Ui
