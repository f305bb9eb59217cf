#pragma once
// The read side of a folder laid out like a content host (see CdnPublisher):
// whether an object exists and its reference for a manifest.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/manifests/artifact_ref.hpp"

namespace TolvarExpress::Publishing {

class CdnIndex {
 public:
  // Opening of RefFor's error for a missing object; the key follows.
  static constexpr std::string_view MissingObjectMessagePrefix = "No published object under key ";

  // Creates nothing.
  explicit CdnIndex(const std::filesystem::path& root);

  const std::filesystem::path& Root() const noexcept { return root_; }

  bool Exists(std::string_view key) const;
  // Key, SHA-256 and length of the stored object; a missing one raises
  // Core::FileNotFoundException (MissingObjectMessagePrefix + key).
  Manifests::ArtifactRef RefFor(std::string_view key) const;
  // The file of key (nothing is created). Unsafe keys raise
  // Abstractions::UnsafePathException.
  std::filesystem::path PathFor(std::string_view key) const;

 private:
  std::filesystem::path root_;
};

}  // namespace TolvarExpress::Publishing
