#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/manifests/region_entry.hpp"

namespace TolvarExpress::Manifests {

// One file of a package: its path under the package's TargetRoot (forward
// slashes), the SHA-256 of its bytes, its length, and its bytes as the
// concatenation of Regions in order. Exec is carried only.
struct FileEntry {
  std::string Path;
  std::string Hash;
  std::int64_t Size = 0;
  std::vector<RegionEntry> Regions;
  bool Exec = false;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

}  // namespace TolvarExpress::Manifests
