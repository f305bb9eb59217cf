#pragma once
// Where a whole chunk should sit inside a file that is installed already, and
// the index of such places that an update builds from the install state. An
// entry is only a hint: whoever reads the chunk from there verifies it first.

#include <cstdint>
#include <map>
#include <string>

#include "engine/core/name_comparer.hpp"
#include "engine/manifests/package_manifest.hpp"

namespace TolvarExpress::Engine {

struct ChunkSource {
  // Absolute path of the installed file.
  std::string Path;
  std::int64_t Offset = 0;
  std::int32_t Length = 0;

  friend bool operator==(const ChunkSource&, const ChunkSource&) = default;
};

// Chunk hash to the first installed place that holds it whole.
using LocalChunkIndex = std::map<std::string, ChunkSource, NameComparer>;

// Chunk hash to its plaintext length, as the package manifests give it.
using ChunkSizes = std::map<std::string, std::int32_t, NameComparer>;

// Adds the manifest's chunks to sizes; a hash already there keeps its size.
inline void AddChunkSizes(ChunkSizes& sizes, const Manifests::PackageManifest& manifest) {
  for (const auto& chunk : manifest.Chunks) sizes.emplace(chunk.Hash, chunk.Size);
}

}  // namespace TolvarExpress::Engine
