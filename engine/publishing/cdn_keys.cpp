/*
 * Builds object keys by joining fixed prefixes and suffixes with the caller's text through Join,
 * so a slash inside a name or version becomes a further folder level.
 */
#include "engine/publishing/cdn_keys.hpp"

#include <initializer_list>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Publishing {
namespace {

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::string CdnKeys::Release(std::string_view channel) { return Join({channel, ReleaseKeySuffix}); }

std::string CdnKeys::BootstrapperManifest(std::string_view channel) {
  return Join({channel, BootstrapperManifestKeySuffix});
}

std::string CdnKeys::PackageManifest(std::string_view name, std::string_view version) {
  return Join({name, KeySeparator, version, PackageManifestKeySuffix});
}

std::string CdnKeys::Chunk(std::string_view hash) {
  // substr would accept a single character and yield a key such as chunks/a/a, outside the
  // two-character groups, so short hashes stop here.
  if (hash.size() < 2)
    throw Core::ArgumentOutOfRangeException("A chunk hash must have at least two characters.");
  // The whole hash follows its group: abcd gives chunks/ab/abcd.
  return Join({ChunkKeyPrefix, hash.substr(0, 2), KeySeparator, hash});
}

std::string CdnKeys::Bootstrapper(std::string_view version) {
  return Join({BootstrapperKeyPrefix, version, BootstrapperKeySuffix});
}

std::string CdnKeys::BootstrapperMac(std::string_view version) {
  return Join({BootstrapperKeyPrefix, version, BootstrapperMacKeySuffix});
}

std::string CdnKeys::MacApp(std::string_view version) {
  return Join({MacAppKeyPrefix, version, MacAppKeySuffix});
}

// The prefix ends in a slash, so a key such as chunksold/x does not match.
bool CdnKeys::IsChunk(std::string_view key) noexcept { return key.starts_with(ChunkKeyPrefix); }

}  // namespace TolvarExpress::Publishing
