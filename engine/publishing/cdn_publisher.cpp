#include "engine/publishing/cdn_publisher.hpp"

#include <algorithm>
#include <system_error>

#include "engine/chunking/chunk_codec.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/safe_path.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"

namespace TolvarExpress::Publishing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kGuidDigits = 32;

// A temporary sibling as AtomicFile names it: target + infix + 32 hex digits.
bool IsLeftoverTemporary(std::string_view name) {
  const std::string_view infix = Fs::AtomicFile::TempFileInfix;
  if (name.size() <= infix.size() + kGuidDigits) return false;
  auto guid = name.substr(name.size() - kGuidDigits);
  if (name.substr(name.size() - kGuidDigits - infix.size(), infix.size()) != infix) return false;
  return std::all_of(guid.begin(), guid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool FileExists(const stdfs::path& path) {
  std::error_code ec;
  bool exists = stdfs::is_regular_file(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    Core::ThrowErrno(ec.value(), "read the attributes of", path);
  return exists;
}

}  // namespace

CdnPublisher::CdnPublisher(const stdfs::path& root) : root_(Fs::GetFullPath(root.native())) {
  std::error_code ec;
  stdfs::create_directories(root_, ec);
  if (ec) Core::ThrowErrno(ec.value(), "create folder", root_);
}

stdfs::path CdnPublisher::PathFor(std::string_view key) {
  stdfs::path path = Fs::SafePath::ResolveUnder(root_.native(), key);
  stdfs::path folder = path.parent_path();
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) Core::ThrowErrno(ec.value(), "create folder", folder);

  // Nobody else publishes into this folder meanwhile, so a temporary found
  // here belongs to a publish that did not finish.
  if (swept_folders_.insert(folder.native()).second) {
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsLeftoverTemporary(it->path().filename().native())) Fs::AtomicFile::Delete(it->path());
    }
    if (ec) Core::ThrowErrno(ec.value(), "list the folder", folder);
  }
  return path;
}

Manifests::ArtifactRef CdnPublisher::WriteArtifact(std::string_view key, std::span<const std::byte> bytes) {
  Fs::AtomicFile::WriteAllBytes(PathFor(key), bytes, false);
  return Manifests::ArtifactRef{std::string(key), Crypto::Sha256Hasher::HashHex(bytes),
                                static_cast<std::int64_t>(bytes.size())};
}

void CdnPublisher::WriteText(std::string_view key, std::string_view text) {
  Fs::AtomicFile::WriteAllText(PathFor(key), text, false);
}

Manifests::ArtifactRef CdnPublisher::PublishPackage(const PackedPackage& packed) {
  if (packed.Chunks) {
    for (const auto& [hash, plaintext] : *packed.Chunks) {
      stdfs::path path = PathFor(CdnKeys::Chunk(hash));
      // Its key is its content hash, and only whole objects reach their key.
      if (FileExists(path)) continue;
      Fs::AtomicFile::WriteAllBytes(path, Chunking::ChunkCodec::Encode(plaintext), false);
    }
  }
  std::string manifest = Manifests::TolvarJson::Serialize(packed.Manifest);
  return WriteArtifact(CdnKeys::PackageManifest(packed.Manifest.Name, packed.Manifest.Version),
                       std::as_bytes(std::span(manifest.data(), manifest.size())));
}

Manifests::ArtifactRef CdnPublisher::PublishBootstrapper(std::string_view version, std::span<const std::byte> bytes) {
  return WriteArtifact(CdnKeys::Bootstrapper(version), bytes);
}

Manifests::ArtifactRef CdnPublisher::PublishMacApp(std::string_view version, std::span<const std::byte> bytes) {
  return WriteArtifact(CdnKeys::MacApp(version), bytes);
}

void CdnPublisher::PublishRelease(const Manifests::ReleaseManifest& release) {
  WriteText(CdnKeys::Release(release.Channel), Manifests::TolvarJson::Serialize(release));
}

void CdnPublisher::PublishBootstrapperManifest(const Manifests::BootstrapperManifest& manifest) {
  WriteText(CdnKeys::BootstrapperManifest(manifest.Channel), Manifests::TolvarJson::Serialize(manifest));
}

void CdnPublisher::PublishConfig(const Manifests::ConfigManifest& config) {
  WriteText(CdnKeys::ConfigManifestKey, Manifests::TolvarJson::Serialize(config));
}

}  // namespace TolvarExpress::Publishing
