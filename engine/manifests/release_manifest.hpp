#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/manifests/launch_spec.hpp"
#include "engine/manifests/legacy_bootstrapper_ref.hpp"
#include "engine/manifests/monolith_ref.hpp"
#include "engine/manifests/package_ref.hpp"
#include "engine/manifests/signature_envelope.hpp"

namespace TolvarExpress::Manifests {

// The signed statement of which release a channel is at: its sequence and id,
// its packages, and for macOS the application bundle and how to launch it.
struct ReleaseManifest {
  std::int32_t SchemaVersion = 0;
  std::string Channel;
  std::int64_t ReleaseSeq = 0;
  std::string ReleaseId;
  std::string CreatedAt;
  std::vector<PackageRef> Packages;
  std::optional<LaunchSpec> Launch = std::nullopt;
  std::optional<LegacyBootstrapperRef> Bootstrapper = std::nullopt;
  std::optional<SignatureEnvelope> Signature = std::nullopt;
  std::optional<MonolithRef> MacApp = std::nullopt;
  std::optional<LaunchSpec> MacLaunch = std::nullopt;

  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

}  // namespace TolvarExpress::Manifests
