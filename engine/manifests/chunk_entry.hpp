#pragma once

#include <cstdint>
#include <string>

namespace TolvarExpress::Manifests {

// One content-defined chunk: the SHA-256 of its plaintext (lower-case hex; it
// also names the stored object and the cache file) and the plaintext length.
struct ChunkEntry {
  std::string Hash;
  std::int32_t Size = 0;

  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

}  // namespace TolvarExpress::Manifests
