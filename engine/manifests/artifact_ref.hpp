#pragma once

#include <cstdint>
#include <string>

namespace TolvarExpress::Manifests {

// One stored object on the content hosts: its content key, the SHA-256 of its
// bytes (64 lower-case hex digits) and its length. Downloads fetch by Key and
// accept the bytes only when their SHA-256 equals Hash; Size only feeds
// progress.
struct ArtifactRef {
  std::string Key;
  std::string Hash;
  std::int64_t Size = 0;

  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

}  // namespace TolvarExpress::Manifests
