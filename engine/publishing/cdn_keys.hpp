#pragma once
// The shape of every key on a content host that readers and the publisher must
// agree on. Keys are plain concatenations: nothing is escaped or validated,
// because keys end up in signed manifests and in the hosts' folder trees.

#include <string>
#include <string_view>

#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::Publishing {

class CdnKeys {
 public:
  static constexpr std::string_view KeySeparator = "/";
  static constexpr std::string_view ReleaseKeySuffix = "/release.json";
  static constexpr std::string_view BootstrapperManifestKeySuffix = "/bootstrapper.json";
  static constexpr std::string_view PackageManifestKeySuffix = "/manifest.json";
  static constexpr std::string_view ChunkKeyPrefix = "chunks/";
  static constexpr std::string_view BootstrapperKeyPrefix = "bootstrapper/";
  static constexpr std::string_view BootstrapperKeySuffix = "/bootstrapper";
  static constexpr std::string_view BootstrapperMacKeySuffix = "/bootstrapper-mac.zip";
  static constexpr std::string_view MacAppKeyPrefix = "app/mac/";
  static constexpr std::string_view MacAppKeySuffix = "/app.zip";
  // The configuration manifest's key, the same for every channel.
  static constexpr std::string_view ConfigManifestKey = "config.json";

  static std::string Release(std::string_view channel);
  static std::string BootstrapperManifest(std::string_view channel);
  static std::string PackageManifest(std::string_view name, std::string_view version);
  // Chunks fan out into 256 groups by the first two hex digits of their hash.
  // A hash shorter than 2 characters raises Core::ArgumentOutOfRangeException.
  static std::string Chunk(std::string_view hash);
  static std::string Bootstrapper(std::string_view version);
  static std::string BootstrapperMac(std::string_view version);
  static std::string MacApp(std::string_view version);
  // Whether key names a chunk (ordinal, case-sensitive prefix match).
  static bool IsChunk(std::string_view key) noexcept;
};

// Keys double as relative paths in local layouts and installed-file paths.
static_assert(CdnKeys::KeySeparator.size() == 1 && CdnKeys::KeySeparator[0] == Fs::SafePath::Separator);

}  // namespace TolvarExpress::Publishing
