#pragma once
// A resource dictionary: keyed entries and implicit styles in the order they
// were added, plus merged dictionaries searched after the dictionary's own
// entries (the last merged first). Not thread-safe; built and read on the UI
// thread.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quarn.Installer/resources/style.hpp"
#include "Quarn.Installer/resources/value.hpp"

namespace Quarn::Ui {

class ResourceDictionary {
 public:
  // One entry: a keyed value (Key set) or an implicit style (ImplicitType set,
  // Key empty), which is found by its target kind.
  struct Entry {
    std::string Key;
    const ElementType* ImplicitType = nullptr;
    PropertyValue Value;
  };

  ResourceDictionary() = default;
  virtual ~ResourceDictionary() = default;
  ResourceDictionary(const ResourceDictionary&) = delete;
  ResourceDictionary& operator=(const ResourceDictionary&) = delete;

  // Throws ArgumentException when this dictionary already holds the key.
  void Add(std::string key, PropertyValue value);
  // Adds an implicit style. Throws ArgumentException when this dictionary
  // already holds an implicit style for the same target kind.
  void Add(std::shared_ptr<const Style> style);

  // This dictionary's own entries, in the order added.
  const std::vector<Entry>& Entries() const { return entries_; }

  // Look-up by key through this dictionary, then its merged dictionaries;
  // null when found nowhere.
  const PropertyValue* TryGetValue(std::string_view key) const;
  // The implicit style whose target is exactly `type`, found the same way.
  std::shared_ptr<const Style> FindImplicitStyle(const ElementType& type) const;

  const std::vector<std::shared_ptr<ResourceDictionary>>& MergedDictionaries() const { return merged_; }
  void AddMergedDictionary(std::shared_ptr<ResourceDictionary> dictionary);

  // The location a merged dictionary was created for (empty for others).
  const std::string& Source() const { return source_; }
  void SetSource(std::string source) { source_ = std::move(source); }

  // Creates a dictionary of type T (built by its constructor from `args`) and
  // records `source` as its location.
  template <class T, class... Args>
  static std::shared_ptr<T> SetAndCreateSource(std::string source, Args&&... args) {
    auto dictionary = std::make_shared<T>(std::forward<Args>(args)...);
    dictionary->SetSource(std::move(source));
    return dictionary;
  }

 private:
  const Entry* FindOwn(std::string_view key) const;

  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<ResourceDictionary>> merged_;
  std::string source_;
};

// The static resource look-up: searches each dictionary of `scope` in turn
// (each through its merged dictionaries) and answers the first value found.
// Throws ArgumentException naming the key when none holds it.
const PropertyValue& StaticResource(std::span<const ResourceDictionary* const> scope, std::string_view key);
// The same, for a value that must be a colour (ArgumentException otherwise).
const ColorRef& StaticColor(std::span<const ResourceDictionary* const> scope, std::string_view key);

}  // namespace Quarn::Ui
