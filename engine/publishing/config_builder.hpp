#pragma once
// The two configuration documents of a deployment, built from the publisher's
// project settings: the configuration manifest the seed hosts serve (signed
// afterwards) and the runtime configuration embedded in the installer. Both
// name the same one public key under the same key id, so the key installers
// pin is the key the configuration manifest publishes.

#include "engine/manifests/config_manifest.hpp"
#include "engine/manifests/installer_runtime_config.hpp"
#include "engine/manifests/tolvar_project_config.hpp"

namespace TolvarExpress::Publishing {

class ConfigBuilder {
 public:
  // Schema 1, the project's mirrors, every channel mapped to its release key,
  // the public key when there is one, no signature. A channel listed twice
  // raises Core::ArgumentException.
  static Manifests::ConfigManifest BuildConfig(const Manifests::TolvarProjectConfig& project);

  // Seed hosts, the pinned key when there is one, bootstrapper file name,
  // default channel and scheme.
  static Manifests::InstallerRuntimeConfig BuildInstallerRuntime(const Manifests::TolvarProjectConfig& project);
};

}  // namespace TolvarExpress::Publishing
