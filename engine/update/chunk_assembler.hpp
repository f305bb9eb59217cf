#pragma once
// Rebuilds one changed file of a package from the chunk regions its manifest
// lists, into the transaction's staging area, and proves the result by its
// SHA-256 before anything can commit it. Each chunk comes from the cheapest
// place that holds it intact: an installed file (the local chunk index), the
// chunk cache, or a download with retries, which is then cached. A chunk is
// proven by its hash once per assembler, when it is first needed; later
// regions are copied from the proven place by offset and length, in slices,
// so no chunk is held in memory. A place that changes after it was proven
// cannot reach a commit: every rebuilt file is proven by its own hash.
// Reassemble may run on several threads at once; a chunk needed by two of
// them is proven (or downloaded) once.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/content_source.hpp"
#include "engine/core/logger.hpp"
#include "engine/manifests/file_entry.hpp"
#include "engine/transaction/staging_area.hpp"
#include "engine/update/chunk_download.hpp"
#include "engine/update/chunk_source.hpp"

namespace TolvarExpress::Engine {

// Modes of a rebuilt file: a program the package marks executable stays runnable.
inline constexpr unsigned ExecutableFileMode = 0755;
inline constexpr unsigned PlainFileMode = 0644;

// Opening of the error for a region that does not lie inside its chunk; the
// file's path follows.
inline constexpr std::string_view RegionOutOfRangeMessage = "A region lies outside its chunk in file ";
// Opening of the error for a chunk that must be downloaded but that no
// package manifest lists (so its size is unknown); the hash follows.
inline constexpr std::string_view UnlistedChunkMessage = "A region uses a chunk its package does not list: ";

// The "actual" of the hash mismatch of a file whose chunk's proven place was
// cut short while the file was being rebuilt.
inline constexpr std::string_view ChunkChangedActual = "(a chunk changed after it was proven)";

// Called with a chunk's hash before its place is looked for; returns once the
// chunk may be looked for (for one that a download running elsewhere brings
// into the cache: once that download has ended) or raises.
using ChunkGate = std::function<void(const std::string& hash, std::stop_token token)>;

class ChunkAssembler {
 public:
  // sizes: every chunk the update's package manifests list; a download is
  // capped at the chunk's size. wait: the wait between download attempts (the
  // real one when empty). gate: none when empty.
  ChunkAssembler(std::shared_ptr<Abstractions::IContentSource> content, LocalChunkIndex local, ChunkSizes sizes,
                 std::string cache_dir, std::shared_ptr<Core::ILogger> log, RetryWait wait = {}, ChunkGate gate = {});

  // Writes the file into the staged file staged_name (mode ExecutableFileMode
  // when file.Exec, else PlainFileMode), flushed to the disk. Region offsets
  // and lengths are checked before their bytes are written (negative, or past
  // the end of the chunk: Core::ArgumentOutOfRangeException). A result whose
  // SHA-256 differs from file.Hash: HashMismatchException(file.Path, ...).
  void Reassemble(const Manifests::FileEntry& file, Transaction::StagingArea& staging,
                  const std::string& staged_name, std::stop_token token);

  // Where the chunk's plaintext lies, proven: an installed file's range, else
  // the cache file, else a download that is then written to the cache. Proven
  // once per assembler; later calls return the same place unchecked.
  ChunkSource LocateChunk(const std::string& hash, std::stop_token token);

  // Whether source holds the chunk whole: a regular file at least
  // source.Offset + source.Length long whose range hashes to hash (exact
  // text). False when it does not, or the file is gone or unreadable. Read in
  // slices, never held whole.
  static bool HoldsChunk(const ChunkSource& source, const std::string& hash, std::stop_token token = {});

  std::string CachePath(std::string_view hash) const;

 private:
  // The place of one chunk once proven; its mutex makes a second thread
  // wanting the same chunk wait for the first one's proof or download.
  struct Slot {
    std::mutex Mutex;
    std::optional<ChunkSource> Place;
  };

  ChunkSource Prove(const std::string& hash, std::stop_token token);
  std::optional<ChunkSource> TryCache(const std::string& path, const std::string& hash, std::stop_token token) const;

  std::shared_ptr<Abstractions::IContentSource> content_;
  LocalChunkIndex local_;
  ChunkSizes sizes_;
  std::string cache_dir_;
  std::shared_ptr<Core::ILogger> log_;
  RetryWait wait_;
  ChunkGate gate_;
  std::mutex slots_mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

}  // namespace TolvarExpress::Engine
