#pragma once

#include <string>
#include <vector>

#include "engine/manifests/ordered_map.hpp"

namespace TolvarExpress::Manifests {

// What an installer carries to reach the update service: seed hosts in the
// order they are tried, the keys pinned for the configuration manifest (key id
// to padded Base64 Ed25519 public key), the default channel and the seed
// hosts' URL scheme. BootstrapperFileName is carried only.
struct InstallerRuntimeConfig {
  std::vector<std::string> SeedHosts;
  OrderedMap<std::string> PinnedKeys;
  std::string BootstrapperFileName;
  std::string DefaultChannel;
  std::string Scheme;

  friend bool operator==(const InstallerRuntimeConfig&, const InstallerRuntimeConfig&) = default;
};

}  // namespace TolvarExpress::Manifests
