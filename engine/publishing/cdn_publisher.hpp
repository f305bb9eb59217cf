#pragma once
// Writes a local folder laid out exactly like a content host: every object is
// a file whose path below the folder is its content key. Uploading the folder
// to the seed hosts and mirrors publishes it. Publishing is additive and can
// be repeated: a chunk (named by its content hash) already present is kept,
// manifests and artifacts are replaced. Every object is written to a
// temporary sibling, flushed and renamed into place, so an interrupted publish
// leaves only whole objects under their keys, and running it again completes
// the tree. One publisher per folder at a time. Chunks are encoded and
// written on a pool of threads; which objects a publish leaves does not
// depend on it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "engine/manifests/artifact_ref.hpp"
#include "engine/manifests/bootstrapper_manifest.hpp"
#include "engine/manifests/config_manifest.hpp"
#include "engine/manifests/release_manifest.hpp"
#include "engine/publishing/packager.hpp"

namespace TolvarExpress::Publishing {

class CdnPublisher {
 public:
  // Bytes of chunk buffers (plaintext and stored form) a package publish
  // holds at a time, unless one chunk alone needs more. With the chunk
  // stream of the default chunk sizes (about 21 MiB) it keeps a publication
  // below 96 MiB in all; every chunk's blocks still keep the threads busy.
  static constexpr std::size_t DefaultBufferBudget = std::size_t{48} << 20;

  // Creates the folder (with missing parents). threads: the chunk encoders
  // of a package publish (the machine's hardware threads when 0);
  // buffer_budget: the bytes their chunks' buffers may take in all.
  explicit CdnPublisher(const std::filesystem::path& root, unsigned threads = 0,
                        std::size_t buffer_budget = DefaultBufferBudget);

  // The full path of the folder.
  const std::filesystem::path& Root() const noexcept { return root_; }

  // Stores every chunk not yet present in its stored form, then the package
  // manifest; returns the manifest's reference (what a release lists).
  Manifests::ArtifactRef PublishPackage(const PackedPackage& packed);
  // The same for a package packed while it is published: pack hands each
  // chunk to the sink it is given (Packager::PackStreaming) and returns the
  // manifest. The chunks waiting for or undergoing encoding hold buffers of
  // about twice their size, within the buffer budget (the sink blocks until
  // the next chunk's fits; a chunk needing more than the whole budget waits
  // until it is the only one), so memory stays bounded whatever the package's
  // and the chunks' sizes. The first failure of storing a chunk is raised,
  // from the sink or once pack returns.
  Manifests::ArtifactRef PublishPackage(const std::function<Manifests::PackageManifest(const ChunkSink&)>& pack);
  Manifests::ArtifactRef PublishBootstrapper(std::string_view version, std::span<const std::byte> bytes);
  Manifests::ArtifactRef PublishMacApp(std::string_view version, std::span<const std::byte> bytes);
  // Manifests are written as passed (already signed, when signed).
  void PublishRelease(const Manifests::ReleaseManifest& release);
  void PublishBootstrapperManifest(const Manifests::BootstrapperManifest& manifest);
  void PublishConfig(const Manifests::ConfigManifest& config);

  // Writes bytes under key, replacing an object already there.
  Manifests::ArtifactRef WriteArtifact(std::string_view key, std::span<const std::byte> bytes);
  // The text's UTF-8 bytes (no byte-order mark) under key.
  void WriteText(std::string_view key, std::string_view text);

  // The file of key, its parent folder created. A key that is not a safe
  // relative path (empty parts, "." or "..", leading slash) raises
  // Abstractions::UnsafePathException. The first time a folder is reached,
  // temporaries that an interrupted publish left in it are removed.
  std::filesystem::path PathFor(std::string_view key);

 private:
  std::filesystem::path root_;
  unsigned threads_;
  std::size_t buffer_budget_;
  std::set<std::string> swept_folders_;
};

}  // namespace TolvarExpress::Publishing
