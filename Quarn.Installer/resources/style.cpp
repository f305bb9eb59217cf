/*
 * Finds states by name and setters by property address, in stored order, so the first of any
 * duplicates wins.
 */
#include "Quarn.Installer/resources/style.hpp"

namespace Quarn::Ui {

const VisualState* VisualStateGroup::Find(std::string_view name) const {
  for (const VisualState& state : States) {
    if (state.Name == name) return &state;
  }
  return nullptr;
}

const Setter* Style::Find(const BindableProperty& property) const {
  for (const Setter& setter : setters_) {
    if (setter.Property == &property) return &setter;
  }
  return nullptr;
}

}  // namespace Quarn::Ui
