#pragma once

#include <optional>
#include <string>

#include "engine/manifests/package_manifest.hpp"

namespace TolvarExpress::Manifests {

// One entry of the install state: the installed version text, the hash of the
// package-manifest bytes (of the archive for the application bundle) and, for
// a package, the whole installed manifest. The application bundle's entry has
// no manifest.
struct InstalledPackage {
  std::string Name;
  std::string Version;
  std::string ManifestHash;
  std::optional<PackageManifest> Manifest = std::nullopt;

  friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

}  // namespace TolvarExpress::Manifests
