#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/manifests/chunk_entry.hpp"
#include "engine/manifests/file_entry.hpp"
#include "engine/manifests/hook_def.hpp"

namespace TolvarExpress::Manifests {

// One version of one package: where its files go (TargetRoot, relative to the
// install root), every chunk its regions use (each hash once), every file
// (each path once) and the hooks run after the files, in order.
struct PackageManifest {
  std::int32_t SchemaVersion = 0;
  std::string Name;
  std::string Version;
  std::string TargetRoot;
  std::vector<ChunkEntry> Chunks;
  std::vector<FileEntry> Files;
  std::vector<HookDef> Hooks;

  friend bool operator==(const PackageManifest&, const PackageManifest&) = default;
};

}  // namespace TolvarExpress::Manifests
