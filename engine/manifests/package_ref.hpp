#pragma once

#include <string>
#include <vector>

#include "engine/manifests/artifact_ref.hpp"

namespace TolvarExpress::Manifests {

// One package of a release: its name and version text, the packages applied
// before it (Deps), and its package manifest on the mirrors. Required is
// carried only.
struct PackageRef {
  std::string Name;
  std::string Version;
  bool Required = false;
  std::vector<std::string> Deps;
  ArtifactRef Manifest;

  friend bool operator==(const PackageRef&, const PackageRef&) = default;
};

}  // namespace TolvarExpress::Manifests
