/*
 * Works out the value an element's property takes from its kind, style key, own values and
 * interaction state. Resolve picks the style, then the visual state groups, and asks in turn the
 * active states, the element's own values and the style's setters; the first hit wins and is
 * tagged with its source. ResolveAll gathers the properties that the style and the active states
 * set and runs Resolve on each. Nothing is cached here, so a change of theme or state takes effect
 * at the next call.
 */
#include "Quarn.Installer/resources/style_applier.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "Quarn.Installer/resources/style_resources.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn::Ui {

using TolvarExpress::Core::ArgumentException;

namespace {

// The returned reference is only good while the application keeps this dictionary.
const ResourceDictionary& ResourcesOf(const Application& app) {
  if (!app.Resources()) throw TolvarExpress::Core::InvalidOperationException("the application has no resources yet");
  return *app.Resources();
}

// The state group list in effect: the element's own, else its style's.
std::shared_ptr<const VisualStateGroupList> GroupsOf(const StyledElement& element, const Style* style) {
  // An own entry replaces the style's groups completely, with no merging. If it holds some other
  // type the result is null, and the style's groups are still not consulted.
  if (auto own = element.Own.find(&Props::VisualStateGroups); own != element.Own.end()) {
    if (const auto* groups = std::get_if<std::shared_ptr<const VisualStateGroupList>>(&own->second)) return *groups;
    return nullptr;
  }
  if (style == nullptr) return nullptr;
  if (const Setter* setter = style->Find(Props::VisualStateGroups)) {
    if (const auto* groups = std::get_if<std::shared_ptr<const VisualStateGroupList>>(&setter->Value)) return *groups;
  }
  return nullptr;
}

// Each group contributes at most one state, in group order, so several groups can be active under
// the same state name.
std::vector<const VisualState*> ActiveStates(const VisualStateGroupList* groups, std::string_view name) {
  std::vector<const VisualState*> active;
  if (groups == nullptr) return active;
  for (const VisualStateGroup& group : groups->Groups) {
    if (const VisualState* state = group.Find(name)) active.push_back(state);
  }
  return active;
}

const Setter* FindIn(const std::vector<Setter>& setters, const BindableProperty& property) {
  auto it = std::find_if(setters.begin(), setters.end(), [&](const Setter& s) { return s.Property == &property; });
  return it == setters.end() ? nullptr : &*it;
}

}  // namespace

// A key selects one named style and any mismatch throws; without a key the implicit styles are
// tried and null means unstyled.
std::shared_ptr<const Style> StyleApplier::StyleFor(const ElementType& type, std::string_view style_key) const {
  const ResourceDictionary& resources = ResourcesOf(app_);
  if (!style_key.empty()) {
    const ResourceDictionary* scope[] = {&resources};
    const PropertyValue& value = StaticResource(scope, style_key);
    const auto* style = std::get_if<std::shared_ptr<const Style>>(&value);
    if (style == nullptr || !*style) throw ArgumentException(fmt::format("the resource '{}' is not a style", style_key));
    // A keyed style may target the kind itself or any of its bases. ApplyToDerivedTypes is not
    // asked, as it only matters for the implicit search below.
    if (!type.IsOrDerivesFrom((*style)->TargetType())) {
      throw ArgumentException(fmt::format("the style '{}' targets '{}', not '{}'", style_key,
                                          (*style)->TargetType().Name(), type.Name()));
    }
    return *style;
  }
  if (auto exact = resources.FindImplicitStyle(type)) return exact;
  // The nearest willing base wins. For InstallationPage, a ContentPage style without
  // ApplyToDerivedTypes is passed over and a Page style with it is taken.
  for (const ElementType* base = type.Base(); base != nullptr; base = base->Base()) {
    auto style = resources.FindImplicitStyle(*base);
    if (style && style->ApplyToDerivedTypes()) return style;
  }
  return nullptr;
}

// The order of the tests is the priority. A disabled switch that is on gives DisabledState, and an
// enabled one that is off gives OffState even while pressed, because a toggle value hides pressed
// and pointer-over.
std::string_view StyleApplier::StateNameFor(const ElementState& state) {
  namespace S = VisualStateNames;
  if (!state.IsEnabled) return S::DisabledState;
  if (state.IsToggled.has_value()) return *state.IsToggled ? S::OnState : S::OffState;
  if (state.IsPressed) return S::PressedState;
  if (state.IsPointerOver) return S::PointerOverState;
  return S::NormalState;
}

// Reads the theme at call time; a value that is not a theme binding passes through unchanged.
PropertyValue StyleApplier::ForTheme(const PropertyValue& value) const {
  if (const auto* binding = std::get_if<std::shared_ptr<const AppThemeBinding>>(&value)) {
    return (*binding)->For(app_.RequestedTheme());
  }
  return value;
}

EffectiveValue StyleApplier::Resolve(const StyledElement& element, const BindableProperty& property) const {
  if (element.Type == nullptr) throw ArgumentException("an element to style needs a kind");
  const auto style = StyleFor(*element.Type, element.StyleKey);
  const auto groups = GroupsOf(element, style.get());
  // When two groups' active states set the same property, the earlier group wins.
  for (const VisualState* state : ActiveStates(groups.get(), StateNameFor(element.State))) {
    if (const Setter* setter = FindIn(state->Setters, property)) {
      return {ValueSource::VisualState, ForTheme(setter->Value)};
    }
  }
  // Reached only when no active state sets the property, so a state's setter overrides even the
  // element's own value.
  if (auto own = element.Own.find(&property); own != element.Own.end()) return {ValueSource::Own, own->second};
  if (style) {
    if (const Setter* setter = style->Find(property)) return {ValueSource::Style, ForTheme(setter->Value)};
  }
  return {};
}

std::vector<std::pair<const BindableProperty*, EffectiveValue>> StyleApplier::ResolveAll(
    const StyledElement& element) const {
  if (element.Type == nullptr) throw ArgumentException("an element to style needs a kind");
  const auto style = StyleFor(*element.Type, element.StyleKey);
  std::vector<const BindableProperty*> properties;
  const auto note = [&](const std::vector<Setter>& setters) {
    for (const Setter& setter : setters) {
      // The group list is input for choosing states, not a value to report, so it is left out.
      if (setter.Property == &Props::VisualStateGroups) continue;
      if (std::find(properties.begin(), properties.end(), setter.Property) == properties.end()) {
        properties.push_back(setter.Property);
      }
    }
  };
  // Style setters come first and fix the order. With a style setting A and B and an active state
  // setting B and C, the list is A, B, C. A property found only among the element's own values is
  // not listed.
  if (style) note(style->Setters());
  const auto groups = GroupsOf(element, style.get());
  for (const VisualState* state : ActiveStates(groups.get(), StateNameFor(element.State))) note(state->Setters);

  std::vector<std::pair<const BindableProperty*, EffectiveValue>> resolved;
  resolved.reserve(properties.size());
  // Going through Resolve keeps each result the same as a single query for that property.
  for (const BindableProperty* property : properties) resolved.emplace_back(property, Resolve(element, *property));
  return resolved;
}

}  // namespace Quarn::Ui
