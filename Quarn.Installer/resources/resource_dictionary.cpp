/*
 * Stores keyed values and implicit styles in one vector and searches it linearly, so insertion
 * order is kept. An entry's ImplicitType tells the two sorts apart. Look-ups try the dictionary's
 * own entries, then recurse into merged dictionaries from last to first; the free functions add a
 * list of dictionaries on top and turn a miss into an exception.
 */
#include "Quarn.Installer/resources/resource_dictionary.hpp"

#include <fmt/format.h>

#include "engine/core/exceptions.hpp"

namespace Quarn::Ui {

using TolvarExpress::Core::ArgumentException;

void ResourceDictionary::Add(std::string key, PropertyValue value) {
  // Only own entries are checked, so a key held by a merged dictionary can be added here and then
  // hides the merged value.
  if (FindOwn(key) != nullptr) {
    throw ArgumentException(fmt::format("a resource with the key '{}' has already been added", key));
  }
  // Growing the vector can move its entries, so pointers from an earlier TryGetValue must not be
  // kept across an Add.
  entries_.push_back(Entry{std::move(key), nullptr, std::move(value)});
}

void ResourceDictionary::Add(std::shared_ptr<const Style> style) {
  if (!style) throw ArgumentException("an implicit style must not be null");
  const ElementType& type = style->TargetType();
  for (const Entry& entry : entries_) {
    if (entry.ImplicitType == &type) {
      throw ArgumentException(
          fmt::format("an implicit style for '{}' has already been added", type.Name()));
    }
  }
  entries_.push_back(Entry{std::string(), &type, std::move(style)});
}

const ResourceDictionary::Entry* ResourceDictionary::FindOwn(std::string_view key) const {
  for (const Entry& entry : entries_) {
    // Implicit styles have an empty Key; without the ImplicitType test a look-up of the empty key
    // would match one of them.
    if (entry.ImplicitType == nullptr && entry.Key == key) return &entry;
  }
  return nullptr;
}

const PropertyValue* ResourceDictionary::TryGetValue(std::string_view key) const {
  if (const Entry* own = FindOwn(key)) return &own->Value;
  for (auto it = merged_.rbegin(); it != merged_.rend(); ++it) {
    if (const PropertyValue* found = (*it)->TryGetValue(key)) return found;
  }
  return nullptr;
}

std::shared_ptr<const Style> ResourceDictionary::FindImplicitStyle(const ElementType& type) const {
  for (const Entry& entry : entries_) {
    // std::get cannot throw here, since ImplicitType is set only by the Add overload that stores a
    // style.
    if (entry.ImplicitType == &type) return std::get<std::shared_ptr<const Style>>(entry.Value);
  }
  for (auto it = merged_.rbegin(); it != merged_.rend(); ++it) {
    if (auto found = (*it)->FindImplicitStyle(type)) return found;
  }
  return nullptr;
}

void ResourceDictionary::AddMergedDictionary(std::shared_ptr<ResourceDictionary> dictionary) {
  if (!dictionary) throw ArgumentException("a merged dictionary must not be null");
  merged_.push_back(std::move(dictionary));
}

const PropertyValue& StaticResource(std::span<const ResourceDictionary* const> scope, std::string_view key) {
  for (const ResourceDictionary* dictionary : scope) {
    // Null dictionaries in the scope are skipped, so callers may leave gaps in it.
    if (dictionary == nullptr) continue;
    if (const PropertyValue* found = dictionary->TryGetValue(key)) return *found;
  }
  throw ArgumentException(fmt::format("no resource found for the key '{}'", key));
}

const ColorRef& StaticColor(std::span<const ResourceDictionary* const> scope, std::string_view key) {
  const PropertyValue& value = StaticResource(scope, key);
  if (const auto* color = std::get_if<ColorRef>(&value)) return *color;
  throw ArgumentException(fmt::format("the resource '{}' is not a colour", key));
}

}  // namespace Quarn::Ui
