#include "engine/update/chunk_assembler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/publishing/cdn_keys.hpp"

namespace TolvarExpress::Engine {

using Crypto::Sha256Hasher;

namespace {

// Reads exactly length bytes at offset; false when the file ends first.
bool ReadExactlyAt(int fd, std::vector<std::byte>& buffer, std::int64_t offset, const std::string& path) {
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

}  // namespace

ChunkAssembler::ChunkAssembler(std::shared_ptr<Abstractions::IContentSource> content, LocalChunkIndex local,
                               ChunkSizes sizes, std::string cache_dir, std::shared_ptr<Core::ILogger> log,
                               RetryWait wait)
    : content_(std::move(content)),
      local_(std::move(local)),
      sizes_(std::move(sizes)),
      cache_dir_(std::move(cache_dir)),
      log_(log ? std::move(log) : Core::NullLogger::Instance()),
      wait_(std::move(wait)) {}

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
    std::vector<std::byte> chunk = GetChunk(region.Chunk, token);
    const std::int64_t end = static_cast<std::int64_t>(region.Offset) + region.Length;
    if (end > static_cast<std::int64_t>(chunk.size()))
      throw Core::ArgumentOutOfRangeException(std::string(RegionOutOfRangeMessage) + file.Path);
    const auto piece = std::span<const std::byte>(chunk).subspan(static_cast<std::size_t>(region.Offset),
                                                                 static_cast<std::size_t>(region.Length));
    Core::ThrowIfStopRequested(token);
    staged.Write(piece);
    hasher.Update(piece);
  }
  Core::ThrowIfStopRequested(token);
  staged.Close();
  std::string actual = hasher.FinishHex();
  if (!Sha256Hasher::HashesEqual(file.Hash, actual))
    throw Abstractions::HashMismatchException(file.Path, file.Hash, std::move(actual));
}

std::vector<std::byte> ChunkAssembler::GetChunk(const std::string& hash, std::stop_token token) {
  if (auto found = local_.find(hash); found != local_.end())
    if (auto bytes = TryReadVerified(found->second, hash)) return std::move(*bytes);

  const std::string path = CachePath(hash);
  if (auto cached = TryReadCache(path, hash, token)) return std::move(*cached);

  auto size = sizes_.find(hash);
  if (size == sizes_.end()) throw Core::InvalidDataException(std::string(UnlistedChunkMessage) + hash);
  std::vector<std::byte> plaintext = DownloadChunkPlaintext(*content_, Publishing::CdnKeys::Chunk(hash), hash,
                                                            size->second, *log_, ChunkRetryAttempts, wait_, token);
  WriteCacheFile(path, plaintext, token);
  return plaintext;
}

std::optional<std::vector<std::byte>> ChunkAssembler::TryReadCache(const std::string& path, const std::string& hash,
                                                                   std::stop_token token) const {
  Core::ThrowIfStopRequested(token);
  Core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    Core::ThrowLastErrno("open", path);
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) Core::ThrowLastErrno("stat", path);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  // A cache file longer than its chunk is not the chunk: not worth reading.
  auto size = sizes_.find(hash);
  if (size != sizes_.end() && info.st_size != size->second) return std::nullopt;
  std::vector<std::byte> bytes(static_cast<std::size_t>(info.st_size));
  if (!ReadExactlyAt(fd.Get(), bytes, 0, path)) return std::nullopt;
  if (Sha256Hasher::HashHex(bytes) != hash) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::byte>> ChunkAssembler::TryReadVerified(const ChunkSource& source,
                                                                      const std::string& hash) {
  if (source.Length < 0 || source.Offset < 0) return std::nullopt;
  try {
    Core::UniqueFd fd(::open(source.Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    std::vector<std::byte> buffer(static_cast<std::size_t>(source.Length));
    if (!ReadExactlyAt(fd.Get(), buffer, source.Offset, source.Path)) return std::nullopt;
    if (Sha256Hasher::HashHex(buffer) != hash) return std::nullopt;
    return buffer;
  } catch (const Core::Exception&) {
    // An installed file that cannot be read is passed over like a changed one:
    // the cache or a download still has the chunk.
    return std::nullopt;
  }
}

}  // namespace TolvarExpress::Engine
