#pragma once

#include <string>

#include "engine/manifests/artifact_ref.hpp"

namespace TolvarExpress::Manifests {

// The application shipped as one archived bundle: the archive, the bundle
// folder's name inside it, and the application's version text (not parsed).
struct MonolithRef {
  ArtifactRef Artifact;
  std::string BundleName;
  std::string Version;

  friend bool operator==(const MonolithRef&, const MonolithRef&) = default;
};

}  // namespace TolvarExpress::Manifests
