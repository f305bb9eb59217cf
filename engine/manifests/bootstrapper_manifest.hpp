#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/manifests/artifact_ref.hpp"
#include "engine/manifests/signature_envelope.hpp"

namespace TolvarExpress::Manifests {

// The signed offer of a channel's current bootstrapper: Full for platforms
// other than macOS, MacFull (an archived bundle) for macOS.
struct BootstrapperManifest {
  std::int32_t SchemaVersion = 0;
  std::string Channel;
  std::int64_t Seq = 0;
  std::string Version;
  std::string CreatedAt;
  ArtifactRef Full;
  std::optional<SignatureEnvelope> Signature = std::nullopt;
  std::optional<ArtifactRef> MacFull = std::nullopt;

  friend bool operator==(const BootstrapperManifest&, const BootstrapperManifest&) = default;
};

}  // namespace TolvarExpress::Manifests
