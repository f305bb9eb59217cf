#pragma once

#include <string>

#include "engine/manifests/artifact_ref.hpp"

namespace TolvarExpress::Manifests {

// The bootstrapper reference in the older form a release manifest still
// carries; read and written unchanged, consulted by nothing.
struct LegacyBootstrapperRef {
  std::string Version;
  ArtifactRef Full;

  friend bool operator==(const LegacyBootstrapperRef&, const LegacyBootstrapperRef&) = default;
};

}  // namespace TolvarExpress::Manifests
