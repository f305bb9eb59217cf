#pragma once
// The local record of installed component manifests: a version number and a
// dictionary from component key to the manifest installed under it, with
// computed members for the three well-known keys. A mutable class with
// reference identity, used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "legacy-manifests/record_support.hpp"
#include "legacy-manifests/update_manifest.hpp"

namespace Quarn::UpdateSystem {

// Component key -> manifest (which may be null). Keys compare ordinally and
// case-sensitively; enumeration follows first insertion, and storing under an
// existing key keeps its place. Removing an entry keeps the order of the rest.
class ComponentDictionary {
 public:
  using Entry = std::pair<std::string, Ref<UpdateManifest>>;

  // Adds the entry or replaces the manifest of the existing one.
  void Set(std::string_view key, Ref<UpdateManifest> manifest);
  // The entry's manifest, or nullptr when the key is absent (see Contains).
  const Ref<UpdateManifest>* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  bool Remove(std::string_view key);

  std::size_t Size() const noexcept { return entries_.size(); }
  bool Empty() const noexcept { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

class LocalInstallState {
 public:
  // Version 2 and a new empty dictionary.
  LocalInstallState();

  std::int32_t Version() const noexcept { return version_; }
  void SetVersion(std::int32_t version) noexcept { version_ = version; }

  // May be replaced as a whole, by no dictionary at all included.
  const std::shared_ptr<ComponentDictionary>& Components() const noexcept { return components_; }
  void SetComponents(std::shared_ptr<ComponentDictionary> components) noexcept {
    components_ = std::move(components);
  }

  // The manifest under the well-known key, or null when the key is absent or
  // holds none. Without a dictionary: ArgumentNullException.
  Ref<UpdateManifest> CoreVersion() const;
  Ref<UpdateManifest> UiVersion() const;
  Ref<UpdateManifest> ToolsVersion() const;
  // A manifest is stored under the key (added, or replacing the manifest in
  // place); null changes nothing, so a setter never removes an entry. A
  // manifest without a dictionary: InvalidOperationException.
  void SetCoreVersion(Ref<UpdateManifest> manifest);
  void SetUiVersion(Ref<UpdateManifest> manifest);
  void SetToolsVersion(Ref<UpdateManifest> manifest);

  // The core component's manifest when its key is present (even a null one),
  // else the first entry's. InvalidOperationException with no entries or no
  // dictionary.
  Ref<UpdateManifest> GetEntryComponent() const;

 private:
  Ref<UpdateManifest> Get(std::string_view key) const;
  void Put(std::string_view key, Ref<UpdateManifest> manifest);

  std::int32_t version_ = 2;
  std::shared_ptr<ComponentDictionary> components_;
};

}  // namespace Quarn::UpdateSystem
