#include "engine/update/chunk_assembler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <utility>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/publishing/cdn_keys.hpp"

namespace TolvarExpress::Engine {

using Crypto::Sha256Hasher;

namespace {

// Chunks are proven and copied in slices of this size, so memory stays
// bounded whatever the chunk size.
constexpr std::size_t CopySlice = 1 << 20;

// Fills buffer from offset; false when the file ends first.
bool ReadExactlyAt(int fd, std::span<std::byte> buffer, std::int64_t offset, const std::string& path) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("read", path);
    }
    if (n == 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// Passes length bytes of fd from offset to take, slice by slice; false when
// the file ends first.
template <class Take>
bool ForEachSlice(int fd, std::int64_t offset, std::int64_t length, const std::string& path, std::stop_token token,
                  Take take) {
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, CopySlice)));
  for (std::int64_t done = 0; done < length;) {
    Core::ThrowIfStopRequested(token);
    const auto slice = std::span(buffer).first(static_cast<std::size_t>(std::min<std::int64_t>(length - done, CopySlice)));
    if (!ReadExactlyAt(fd, slice, offset + done, path)) return false;
    take(std::span<const std::byte>(slice));
    done += static_cast<std::int64_t>(slice.size());
  }
  return true;
}

// Whether the regular file open at fd holds, from offset, length bytes that hash to hash.
bool RangeHashesTo(int fd, std::int64_t offset, std::int64_t length, const std::string& path,
                   const std::string& hash, std::stop_token token) {
  Crypto::IncrementalSha256 hasher;
  if (!ForEachSlice(fd, offset, length, path, token, [&](std::span<const std::byte> bytes) { hasher.Update(bytes); }))
    return false;
  return hasher.FinishHex() == hash;
}

}  // namespace

ChunkAssembler::ChunkAssembler(std::shared_ptr<Abstractions::IContentSource> content, LocalChunkIndex local,
                               ChunkSizes sizes, std::string cache_dir, std::shared_ptr<Core::ILogger> log,
                               RetryWait wait, ChunkGate gate)
    : content_(std::move(content)),
      local_(std::move(local)),
      sizes_(std::move(sizes)),
      cache_dir_(std::move(cache_dir)),
      log_(log ? std::move(log) : Core::NullLogger::Instance()),
      wait_(std::move(wait)),
      gate_(std::move(gate)) {}

std::string ChunkAssembler::CachePath(std::string_view hash) const { return ChunkCacheFileFor(cache_dir_, hash); }

void ChunkAssembler::Reassemble(const Manifests::FileEntry& file, Transaction::StagingArea& staging,
                                const std::string& staged_name, std::stop_token token) {
  // Every region is checked against its chunk's listed size before anything
  // is written (in 64 bits: two 32-bit values may add up past 2^31); against
  // the chunk's real length again once it is at hand.
  for (const auto& region : file.Regions) {
    auto size = sizes_.find(region.Chunk);
    if (region.Offset < 0 || region.Length < 0 ||
        (size != sizes_.end() && static_cast<std::int64_t>(region.Offset) + region.Length > size->second))
      throw Core::ArgumentOutOfRangeException(std::string(RegionOutOfRangeMessage) + file.Path);
  }

  Crypto::IncrementalSha256 hasher;
  Transaction::StagedFile staged =
      staging.OpenStagedWrite(staged_name, file.Exec ? ExecutableFileMode : PlainFileMode);
  for (const auto& region : file.Regions) {
    const ChunkSource place = LocateChunk(region.Chunk, token);
    if (static_cast<std::int64_t>(region.Offset) + region.Length > place.Length)
      throw Core::ArgumentOutOfRangeException(std::string(RegionOutOfRangeMessage) + file.Path);
    // The place was replaced by something else since it was proven (gone, or
    // no longer a regular file): the file cannot be rebuilt from it.
    std::optional<Core::UniqueFd> fd = OpenExistingRegularFile(place.Path);
    if (!fd) throw Abstractions::HashMismatchException(file.Path, file.Hash, std::string(ChunkChangedActual));
    const bool whole = ForEachSlice(fd->Get(), place.Offset + region.Offset, region.Length, place.Path, token,
                                    [&](std::span<const std::byte> piece) {
                                      staged.Write(piece);
                                      hasher.Update(piece);
                                    });
    // The place was cut short since it was proven: the file cannot be the one listed.
    if (!whole) throw Abstractions::HashMismatchException(file.Path, file.Hash, std::string(ChunkChangedActual));
  }
  Core::ThrowIfStopRequested(token);
  staged.Close();
  std::string actual = hasher.FinishHex();
  if (!Sha256Hasher::HashesEqual(file.Hash, actual))
    throw Abstractions::HashMismatchException(file.Path, file.Hash, std::move(actual));
}

ChunkSource ChunkAssembler::LocateChunk(const std::string& hash, std::stop_token token) {
  if (gate_) gate_(hash, token);
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(slots_mutex_);
    auto& entry = slots_[hash];
    if (!entry) entry = std::make_shared<Slot>();
    slot = entry;
  }
  std::lock_guard lock(slot->Mutex);
  if (!slot->Place) slot->Place = Prove(hash, token);
  return *slot->Place;
}

ChunkSource ChunkAssembler::Prove(const std::string& hash, std::stop_token token) {
  if (auto found = local_.find(hash); found != local_.end())
    if (HoldsChunk(found->second, hash, token)) return found->second;

  const std::string path = CachePath(hash);
  if (auto cached = TryCache(path, hash, token)) return *cached;

  auto size = sizes_.find(hash);
  if (size == sizes_.end()) throw Core::InvalidDataException(std::string(UnlistedChunkMessage) + hash);
  std::vector<std::byte> plaintext = DownloadChunkPlaintext(*content_, Publishing::CdnKeys::Chunk(hash), hash,
                                                            size->second, *log_, ChunkRetryAttempts, wait_, token);
  WriteCacheFile(path, plaintext, token);
  return ChunkSource{path, 0, static_cast<std::int32_t>(plaintext.size())};
}

std::optional<ChunkSource> ChunkAssembler::TryCache(const std::string& path, const std::string& hash,
                                                    std::stop_token token) const {
  Core::ThrowIfStopRequested(token);
  std::int64_t length = 0;
  std::optional<Core::UniqueFd> fd = OpenExistingRegularFile(path, &length);
  if (!fd || length > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  // A cache file of another length than its chunk is not the chunk: not worth reading.
  auto size = sizes_.find(hash);
  if (size != sizes_.end() && length != size->second) return std::nullopt;
  if (!RangeHashesTo(fd->Get(), 0, length, path, hash, token)) return std::nullopt;
  return ChunkSource{path, 0, static_cast<std::int32_t>(length)};
}

bool ChunkAssembler::HoldsChunk(const ChunkSource& source, const std::string& hash, std::stop_token token) {
  if (source.Length < 0 || source.Offset < 0) return false;
  try {
    std::optional<Core::UniqueFd> fd = OpenExistingRegularFile(source.Path);
    if (!fd) return false;
    return RangeHashesTo(fd->Get(), source.Offset, source.Length, source.Path, hash, token);
  } catch (const Core::OperationCanceledException&) {
    throw;
  } catch (const Core::Exception&) {
    // An installed file that cannot be read is passed over like a changed one:
    // the cache or a download still has the chunk.
    return false;
  }
}

}  // namespace TolvarExpress::Engine
