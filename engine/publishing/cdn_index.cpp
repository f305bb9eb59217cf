/*
 * Looks keys up in a folder tree on disk, with Exists and RefFor both resolving through PathFor,
 * so an unsafe key raises from either rather than counting as absent.
 */
#include "engine/publishing/cdn_index.hpp"

#include <span>
#include <system_error>

#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::Publishing {

namespace stdfs = std::filesystem;

CdnIndex::CdnIndex(const stdfs::path& root) : root_(Fs::GetFullPath(root.native())) {}

stdfs::path CdnIndex::PathFor(std::string_view key) const { return Fs::SafePath::ResolveUnder(root_.native(), key); }

bool CdnIndex::Exists(std::string_view key) const {
  std::error_code ec;
  return stdfs::is_regular_file(PathFor(key), ec);
}

Manifests::ArtifactRef CdnIndex::RefFor(std::string_view key) const {
  stdfs::path path = PathFor(key);
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec))
    throw Core::FileNotFoundException(std::string(MissingObjectMessagePrefix) + std::string(key));
  // Hash and length are both taken from this one read, so they describe the same bytes even if the
  // file is replaced meanwhile.
  std::string bytes = Fs::ReadAllText(path);
  return Manifests::ArtifactRef{std::string(key), Crypto::Sha256Hasher::HashHex(bytes),
                                static_cast<std::int64_t>(bytes.size())};
}

}  // namespace TolvarExpress::Publishing
