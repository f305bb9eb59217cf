#pragma once
// Reading and writing of every document of the system.
//
// Writing: members in declaration order; an absent (std::nullopt) member is
// left out entirely; integers and booleans are always written; lists are
// arrays in index order and maps objects in the map's order. Serialize gives
// compact text, SerializePretty the indented layout (the install-state file).
//
// Reading (Deserialize) is strict, on top of ParseJson's rules:
//  - member names are matched exactly; any other member, including one that
//    differs only in letter case, is skipped with its whole value; of a
//    repeated member the last occurrence wins;
//  - a record member without a declared default must be present, and only
//    std::optional members may be null; a list element or map value may never
//    be null;
//  - integers must be plain JSON integers in range (no fraction or exponent,
//    not even 1.0 or 1e3, no quotes); booleans only true or false;
//  - a list or map read from the text replaces the default one.
// The whole text `null` reads as std::nullopt. Every failure is
// Core::JsonException, naming the JSON path of the offending value; nothing
// of a failed read is returned.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/manifests/artifact_ref.hpp"
#include "engine/manifests/bootstrapper_manifest.hpp"
#include "engine/manifests/chunk_entry.hpp"
#include "engine/manifests/config_manifest.hpp"
#include "engine/manifests/file_entry.hpp"
#include "engine/manifests/hook_def.hpp"
#include "engine/manifests/installed_package.hpp"
#include "engine/manifests/installer_runtime_config.hpp"
#include "engine/manifests/json_names.hpp"
#include "engine/manifests/launch_spec.hpp"
#include "engine/manifests/legacy_bootstrapper_ref.hpp"
#include "engine/manifests/local_install_state.hpp"
#include "engine/manifests/mirror_entry.hpp"
#include "engine/manifests/monolith_ref.hpp"
#include "engine/manifests/package_manifest.hpp"
#include "engine/manifests/package_ref.hpp"
#include "engine/manifests/public_key_entry.hpp"
#include "engine/manifests/region_entry.hpp"
#include "engine/manifests/release_manifest.hpp"
#include "engine/manifests/signature_envelope.hpp"
#include "engine/manifests/tolvar_project_config.hpp"

namespace TolvarExpress::Manifests {

// The document object types the serializer knows.
template <class T>
concept TolvarJsonDocument =
    std::is_same_v<T, ArtifactRef> || std::is_same_v<T, SignatureEnvelope> ||
    std::is_same_v<T, ConfigManifest> || std::is_same_v<T, MirrorEntry> ||
    std::is_same_v<T, PublicKeyEntry> || std::is_same_v<T, LaunchSpec> || std::is_same_v<T, MonolithRef> ||
    std::is_same_v<T, BootstrapperManifest> || std::is_same_v<T, ReleaseManifest> ||
    std::is_same_v<T, PackageRef> || std::is_same_v<T, LegacyBootstrapperRef> ||
    std::is_same_v<T, InstallerRuntimeConfig> || std::is_same_v<T, PackageManifest> ||
    std::is_same_v<T, ChunkEntry> || std::is_same_v<T, FileEntry> || std::is_same_v<T, RegionEntry> ||
    std::is_same_v<T, HookDef> || std::is_same_v<T, InstalledPackage> ||
    std::is_same_v<T, LocalInstallState> || std::is_same_v<T, TolvarProjectConfig>;

namespace TolvarJson {

// Compact text of the value. Raises Core::JsonException for a string that is
// not valid UTF-8 (text that could not be read back is never produced).
template <TolvarJsonDocument T>
std::string Serialize(const T& value);

// As above; an absent root is the text `null`.
template <TolvarJsonDocument T>
std::string Serialize(const std::optional<T>& value) {
  return value ? Serialize(*value) : std::string("null");
}

// Indented text of the value (two spaces per level).
template <TolvarJsonDocument T>
std::string SerializePretty(const T& value);

// The value the text holds, or std::nullopt for the text `null`.
template <TolvarJsonDocument T>
std::optional<T> Deserialize(std::string_view text);

}  // namespace TolvarJson

}  // namespace TolvarExpress::Manifests
