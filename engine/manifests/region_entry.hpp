#pragma once

#include <cstdint>
#include <string>

namespace TolvarExpress::Manifests {

// One piece of a file: Length bytes of chunk Chunk's plaintext from Offset.
struct RegionEntry {
  std::string Chunk;
  std::int32_t Offset = 0;
  std::int32_t Length = 0;

  friend bool operator==(const RegionEntry&, const RegionEntry&) = default;
};

}  // namespace TolvarExpress::Manifests
