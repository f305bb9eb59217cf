#pragma once
// Styles: a target kind, ordered setters, and whether derived kinds take the
// style too. Visual states arrive as the value of one setter of the
// VisualStateGroups property, always a style's last.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Quarn.Installer/resources/bindable_property.hpp"
#include "Quarn.Installer/resources/element_type.hpp"
#include "Quarn.Installer/resources/value.hpp"

namespace Quarn::Ui {

struct Setter {
  const BindableProperty* Property = nullptr;
  PropertyValue Value;
  // The resource key the value was looked up under, when it was a plain
  // look-up; empty otherwise (theme bindings record their keys themselves).
  std::string ResourceKey;
};

struct VisualState {
  std::string Name;
  std::vector<Setter> Setters;
};

struct VisualStateGroup {
  std::string Name;
  std::vector<VisualState> States;

  // The state of that name, or null: a group ignores a state it lacks.
  const VisualState* Find(std::string_view name) const;
};

struct VisualStateGroupList {
  std::vector<VisualStateGroup> Groups;
};

class Style {
 public:
  explicit Style(const ElementType& target_type) : target_type_(&target_type) {}

  const ElementType& TargetType() const { return *target_type_; }
  bool ApplyToDerivedTypes() const { return apply_to_derived_types_; }
  void SetApplyToDerivedTypes(bool value) { apply_to_derived_types_ = value; }
  const std::vector<Setter>& Setters() const { return setters_; }
  void AddSetter(Setter setter) { setters_.push_back(std::move(setter)); }
  // The first setter of that property, or null.
  const Setter* Find(const BindableProperty& property) const;

 private:
  const ElementType* target_type_;
  bool apply_to_derived_types_ = false;
  std::vector<Setter> setters_;
};

}  // namespace Quarn::Ui
