#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/manifests/launch_spec.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/manifests/mirror_entry.hpp"
#include "engine/versioning/channel_names.hpp"

namespace TolvarExpress::Manifests {

// A publisher's settings for one application, from which the configuration
// manifest and the installer runtime configuration are built. A
// default-constructed object holds every default; reading a document starts
// from it, and a list in the document replaces the default list.
struct TolvarProjectConfig {
  std::string AppName = std::string(DefaultAppName);
  std::string BootstrapperFileName = std::string(DefaultBootstrapperFileName);
  std::string DefaultChannel = std::string(Versioning::FirstChannelName);
  std::vector<std::string> Channels{std::string(Versioning::FirstChannelName),
                                    std::string(Versioning::SecondChannelName),
                                    std::string(Versioning::ThirdChannelName)};
  std::vector<std::string> SeedHosts = {};
  std::string Scheme = std::string(DefaultScheme);
  std::string MinBootstrapper = std::string(DefaultMinBootstrapper);
  std::string KeyId = std::string(DefaultKeyId);
  // Empty when no key is published.
  std::string PublicKey = {};
  std::vector<MirrorEntry> Mirrors = {};
  std::optional<LaunchSpec> Launch = std::nullopt;
  std::string WorkerUrl = {};

  friend bool operator==(const TolvarProjectConfig&, const TolvarProjectConfig&) = default;
};

}  // namespace TolvarExpress::Manifests
