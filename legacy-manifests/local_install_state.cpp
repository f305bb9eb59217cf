/*
 * Stores component manifests in a vector that keeps their order, with a hash index from key to
 * vector position, and gives the install state typed access to three fixed keys. The typed getters
 * share one lookup and the setters share one store routine, and those two decide what a missing
 * dictionary means. Each index value must equal its entry's position, so both containers have to
 * change together.
 */
#include "legacy-manifests/local_install_state.hpp"

#include "legacy-manifests/legacy_exceptions.hpp"
#include "legacy-manifests/member_names.hpp"

namespace Quarn::UpdateSystem {

void ComponentDictionary::Set(std::string_view key, Ref<UpdateManifest> manifest) {
  auto found = index_.find(std::string(key));
  if (found != index_.end()) {
    entries_[found->second].second = std::move(manifest);
    return;
  }
  // The size before the append is the new entry's position, so the index is filled first.
  index_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(std::string(key), std::move(manifest));
}

// The pointer leads into the vector; adding or removing an entry can invalidate it.
const Ref<UpdateManifest>* ComponentDictionary::Find(std::string_view key) const {
  auto found = index_.find(std::string(key));
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

bool ComponentDictionary::Remove(std::string_view key) {
  auto found = index_.find(std::string(key));
  if (found == index_.end()) return false;
  // Copied out because erasing the index entry invalidates the iterator.
  const std::size_t position = found->second;
  index_.erase(found);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  // Entries behind the gap have moved down one: with a=0, b=1, c=2, removing a leaves b=0, c=1.
  for (auto& [name, slot] : index_) {
    if (slot > position) --slot;
  }
  return true;
}

LocalInstallState::LocalInstallState() : components_(std::make_shared<ComponentDictionary>()) {}

Ref<UpdateManifest> LocalInstallState::Get(std::string_view key) const {
  if (!components_) {
    throw ArgumentNullException("The install state has no component dictionary (components).");
  }
  const Ref<UpdateManifest>* manifest = components_->Find(key);
  return manifest ? *manifest : nullptr;
}

void LocalInstallState::Put(std::string_view key, Ref<UpdateManifest> manifest) {
  // Tested before the dictionary, so null is a no-op even when there is none.
  if (!manifest) return;
  if (!components_) {
    throw InvalidOperationException("Cannot store component '" + std::string(key) +
                                    "': the install state has no component dictionary.");
  }
  components_->Set(key, std::move(manifest));
}

Ref<UpdateManifest> LocalInstallState::CoreVersion() const { return Get(CoreComponentKey.Text); }
Ref<UpdateManifest> LocalInstallState::UiVersion() const { return Get(UiComponentKey.Text); }
Ref<UpdateManifest> LocalInstallState::ToolsVersion() const { return Get(ToolsComponentKey.Text); }

void LocalInstallState::SetCoreVersion(Ref<UpdateManifest> manifest) {
  Put(CoreComponentKey.Text, std::move(manifest));
}
void LocalInstallState::SetUiVersion(Ref<UpdateManifest> manifest) {
  Put(UiComponentKey.Text, std::move(manifest));
}
void LocalInstallState::SetToolsVersion(Ref<UpdateManifest> manifest) {
  Put(ToolsComponentKey.Text, std::move(manifest));
}

Ref<UpdateManifest> LocalInstallState::GetEntryComponent() const {
  if (!components_) {
    throw InvalidOperationException("The install state has no component dictionary.");
  }
  // Uses Find rather than Get, which returns null both for an absent key and for one holding null.
  if (const Ref<UpdateManifest>* core = components_->Find(CoreComponentKey.Text)) return *core;
  if (components_->Empty()) {
    throw InvalidOperationException("The install state holds no components.");
  }
  return components_->begin()->second;
}

}  // namespace Quarn::UpdateSystem
