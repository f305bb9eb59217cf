#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/manifests/mirror_entry.hpp"
#include "engine/manifests/ordered_map.hpp"
#include "engine/manifests/public_key_entry.hpp"
#include "engine/manifests/signature_envelope.hpp"

namespace TolvarExpress::Manifests {

// The first document a client fetches: the content mirrors, each channel's
// release-manifest key, and the keys that verify release and bootstrapper
// manifests. Signed itself against the keys pinned in the installer.
struct ConfigManifest {
  std::int32_t SchemaVersion = 0;
  std::vector<MirrorEntry> Mirrors;
  OrderedMap<std::string> Channels;
  std::vector<PublicKeyEntry> PublicKeys;
  std::string MinBootstrapper;
  std::optional<SignatureEnvelope> Signature = std::nullopt;

  friend bool operator==(const ConfigManifest&, const ConfigManifest&) = default;
};

}  // namespace TolvarExpress::Manifests
