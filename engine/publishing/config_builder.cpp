/*
 * Derives both documents from the same settings by copying fields, without touching files or
 * keeping state between calls. A repeated channel is the one input refused here.
 */
#include "engine/publishing/config_builder.hpp"

#include "engine/core/exceptions.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/publishing/cdn_keys.hpp"

namespace TolvarExpress::Publishing {

Manifests::ConfigManifest ConfigBuilder::BuildConfig(const Manifests::TolvarProjectConfig& project) {
  Manifests::ConfigManifest config;
  config.SchemaVersion = 1;
  config.Mirrors = project.Mirrors;
  for (const auto& channel : project.Channels) {
    // Tested before Set, so a repeat is refused rather than merged: {"stable", "beta", "stable"}
    // throws on the third pass and no manifest is returned.
    if (config.Channels.Contains(channel))
      throw Core::ArgumentException("The channel '" + channel + "' is listed more than once.");
    config.Channels.Set(channel, CdnKeys::Release(channel));
  }
  // An empty key leaves the list empty even if KeyId is set; BuildInstallerRuntime uses the same
  // condition, and the two must stay alike.
  if (!project.PublicKey.empty())
    config.PublicKeys.push_back(
        Manifests::PublicKeyEntry{project.KeyId, std::string(Manifests::SignatureAlgorithm), project.PublicKey});
  config.MinBootstrapper = project.MinBootstrapper;
  return config;
}

Manifests::InstallerRuntimeConfig ConfigBuilder::BuildInstallerRuntime(const Manifests::TolvarProjectConfig& project) {
  Manifests::InstallerRuntimeConfig runtime;
  runtime.SeedHosts = project.SeedHosts;
  if (!project.PublicKey.empty()) runtime.PinnedKeys.Set(project.KeyId, project.PublicKey);
  runtime.BootstrapperFileName = project.BootstrapperFileName;
  runtime.DefaultChannel = project.DefaultChannel;
  runtime.Scheme = project.Scheme;
  return runtime;
}

}  // namespace TolvarExpress::Publishing
