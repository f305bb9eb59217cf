#pragma once
// The one routine that fetches a stored chunk, decodes it and proves it by its
// SHA-256, retrying transient failures with growing waits; the chunk cache's
// file names; and the cache file writes shared by the prefetch and the
// assembler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/content_source.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/unique_fd.hpp"

namespace TolvarExpress::Engine {

// Attempts of a chunk download (three retries at most).
inline constexpr std::int32_t ChunkRetryAttempts = 4;
// The wait before retry n (n = 1, 2, 3) is FirstRetryDelay * 2^(n - 1).
inline constexpr std::chrono::milliseconds FirstRetryDelay{400};

// Warning before a retry; values: key, attempt, attempts, the failure, the wait.
inline constexpr std::string_view ChunkRetryWarning =
    "Chunk {Key} failed on attempt {Attempt} of {MaxAttempts} ({Error}); retrying in {DelayMs} ms";

// The "actual" of the hash mismatch raised for a stored chunk that is larger
// than the chunk can be, or that does not decode into at most its size: such a
// body is treated as a corrupted transfer, so another attempt (and mirror) is
// made, and no more than the chunk's size is ever held.
inline constexpr std::string_view OversizedContentActual = "(larger than the chunk)";
inline constexpr std::string_view UndecodableChunkActual = "(not a stored chunk)";

// Waits the given time or until the token stops (then the cancellation error).
using RetryWait = std::function<void(std::chrono::milliseconds, std::stop_token)>;

// The real wait: sleeps, woken at once by a stop.
void WaitOrStop(std::chrono::milliseconds delay, std::stop_token token);

// Whether pred holds for the error or for one of its inner errors (only the
// engine's errors carry inner errors).
template <class Pred>
bool AnyInErrorChain(std::exception_ptr error, Pred pred) {
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const Core::Exception& e) {
      if (pred(e)) return true;
      error = e.InnerException();
    } catch (...) {
      return false;
    }
  }
  return false;
}

// The object of key, read up to limit bytes (the whole object for none) and
// accepted only when check passes it. An object over the limit (the source's
// ContentTooLargeException, alone or as the last failure of a failover) cannot
// be the one whose hash the caller expects: it fails as
// HashMismatchException(key, expected_hash, OversizedContentActual). check refuses a body by throwing
// HashMismatchException; a failover source then asks its next mirror, so one
// mirror serving damaged content does not fail the read while another holds
// the object. When the last source asked was refused, check's own error is
// raised, so callers see the same kind as from a single source.
std::vector<std::byte> GetBoundedBytes(Abstractions::IContentSource& source, const std::string& key,
                                       const std::string& expected_hash, Abstractions::ByteLimit limit,
                                       const Abstractions::BodyCheck& check, std::stop_token token);

// Whether a hash text can name a chunk: exactly 64 hex digits, either case.
// Hashes become file and key names, so nothing else may pass.
bool IsChunkHashText(std::string_view hash) noexcept;

// Whether another attempt could succeed: a hash mismatch itself, or anywhere
// in the chain of inner errors a failed request (Core::HttpRequestException,
// exactly), a request that timed out (Core::TimeoutException, exactly) or an
// I/O error of any kind (a body that broke off or stalled). A bad stored-chunk
// flag, a missing key and a stop are final.
bool IsRetryable(const std::exception_ptr& error);

// The chunk's plaintext from key on source. The stored body is read up to
// size + 1 bytes (a flag byte and the raw plaintext: no stored chunk is
// longer) and decoded to at most size bytes; more is a hash mismatch with
// OversizedContentActual. A decoded chunk whose SHA-256 differs from
// expected_hash: HashMismatchException(key, expected_hash, actual). Retryable
// failures are retried up to max_attempts attempts in all, after waits of
// 400, 800, 1600 ms (wait; the real one when empty); other failures, the last
// one and a stop pass unchanged.
std::vector<std::byte> DownloadChunkPlaintext(Abstractions::IContentSource& source, const std::string& key,
                                              const std::string& expected_hash, std::int32_t size,
                                              Core::ILogger& log, std::int32_t max_attempts,
                                              const RetryWait& wait, std::stop_token token);

// cache_dir / the first two characters of hash / hash. A hash that is not
// IsChunkHashText raises Core::ArgumentException: no path is built from it.
std::string ChunkCacheFileFor(const std::string& cache_dir, std::string_view hash);

// Writes bytes as the whole content of a cache file, creating its folder: the
// bytes go to a temporary sibling that is renamed into place, so a cache file
// is whole or absent even when the process is killed mid-write (and a cached
// chunk is never counted as present, then fetched again). Not flushed to disk:
// a cached chunk is checked against its hash when it is used. A stop ends the
// write with the cancellation error and leaves no temporary file.
void WriteCacheFile(const std::string& path, std::span<const std::byte> bytes, std::stop_token token);

// Whether a regular file exists at path.
bool CacheFileExists(const std::string& path);

// An existing file the engine did not just write (an installed file, a cache
// file), opened for reading without ever blocking and not through a link at
// its last component. None when nothing is there, or anything but a regular
// file (a FIFO, socket, device or link counts as absent: the commit replaces
// it, and an open would otherwise wait for a writer while the install lock is
// held). size, when given, receives the file's length. Other failures raise
// the mapped error.
std::optional<Core::UniqueFd> OpenExistingRegularFile(const std::string& path, std::int64_t* size = nullptr);

}  // namespace TolvarExpress::Engine
