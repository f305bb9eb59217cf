#pragma once

#include <cstdint>
#include <string>

#include "engine/manifests/installed_package.hpp"
#include "engine/manifests/ordered_map.hpp"
#include "engine/versioning/channel_names.hpp"

namespace TolvarExpress::Manifests {

// What is installed under an install root. A default-constructed state is the
// state of an empty install root, and reading a document starts from it, so a
// member the document lacks keeps the value below. Packages is keyed by
// package name, compared exactly.
struct LocalInstallState {
  std::int32_t SchemaVersion = 1;
  std::string Channel = std::string(Versioning::FirstChannelName);
  std::int64_t ReleaseSeq = 0;
  std::string ReleaseId = {};
  // Empty when no bootstrapper version is recorded.
  std::string BootstrapperVersion = {};
  OrderedMap<InstalledPackage> Packages = {};

  friend bool operator==(const LocalInstallState&, const LocalInstallState&) = default;
};

}  // namespace TolvarExpress::Manifests
