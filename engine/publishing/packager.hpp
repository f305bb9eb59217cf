#pragma once
// Turns a folder into one package version: a manifest that lists every file
// with its hash, size, owner-execute bit and the chunk regions it is rebuilt
// from, plus every distinct chunk once. Files of at least the threshold size
// are chunked one by one; smaller files are laid end to end and chunked as one
// buffer, so many small files share few chunks. Nothing is written anywhere.
// Files are read and chunked as streams: PackStreaming hands each chunk on as
// it is cut and holds no more than about one maximum chunk length of bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/chunking/chunker.hpp"
#include "engine/core/name_comparer.hpp"
#include "engine/manifests/hook_def.hpp"
#include "engine/manifests/package_manifest.hpp"

namespace TolvarExpress::Publishing {

// Chunk hash (64 lower-case hex digits) to the chunk's plaintext.
using ChunkMap = std::map<std::string, std::vector<std::byte>, NameComparer>;

struct PackedPackage {
  Manifests::PackageManifest Manifest;
  // Every chunk of Manifest.Chunks once. Shared and read-only: copies of a
  // PackedPackage share it, and equality compares it by identity.
  std::shared_ptr<const ChunkMap> Chunks;

  friend bool operator==(const PackedPackage&, const PackedPackage&) = default;
};

// Receives each distinct chunk once, in the order each was first produced:
// its hash and plaintext, valid during the call only.
using ChunkSink = std::function<void(const std::string& hash, std::span<const std::byte> plaintext)>;

class Packager {
 public:
  // Packs every file under root. options go to Chunker::Split unchanged
  // (its defaults when none); small_file_threshold 0 or less chunks every
  // file on its own. Files come out ordered by Path; chunks in the order each
  // was first produced (large files' first, then the small-file buffer's).
  // Errors of enumerating and reading propagate; a file name holding a
  // backslash raises Core::ArgumentException (it could not be told apart from
  // a folder separator).
  static PackedPackage Pack(const std::filesystem::path& root, const std::string& name, const std::string& version,
                            const std::string& target_root,
                            const std::optional<std::vector<Manifests::HookDef>>& hooks,
                            const std::optional<Chunking::ChunkerOptions>& options,
                            std::int32_t small_file_threshold);

  // The same package as Pack, each chunk handed to sink instead of kept;
  // returns the manifest. The small files' buffer is never joined: each file
  // is read in slices and streamed through the chunker. Errors of sink pass
  // unchanged.
  static Manifests::PackageManifest PackStreaming(const std::filesystem::path& root, const std::string& name,
                                                  const std::string& version, const std::string& target_root,
                                                  const std::optional<std::vector<Manifests::HookDef>>& hooks,
                                                  const std::optional<Chunking::ChunkerOptions>& options,
                                                  std::int32_t small_file_threshold, const ChunkSink& sink);

  // The relative paths (forward slashes) of the files a package of root
  // lists, ordered with NameComparer; a name holding a backslash raises
  // Core::ArgumentException as Pack does.
  static std::vector<std::string> RelativeFilePaths(const std::filesystem::path& root);

  // Every file below root (symbolic links to files included, linked folders
  // not entered), as full paths ordered with NameComparer.
  static std::vector<std::filesystem::path> EnumerateFilesStable(const std::filesystem::path& root);
};

}  // namespace TolvarExpress::Publishing
