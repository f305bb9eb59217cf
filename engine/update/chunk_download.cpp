/*
 * Turns a stored object into verified plaintext and holds the file helpers for the chunk cache.
 * DownloadChunkPlaintext loops over DownloadOnce, which hands GetBoundedBytes a check that decodes
 * and hashes every body the source offers. GetBoundedBytes reduces the source's different failures
 * to a few error kinds, and IsRetryable reads those kinds to choose between another attempt and
 * giving up, so the two must change together. No state outlives a call; the stop token travels
 * through the fetch, the waits and the cache writes.
 */
#include "engine/update/chunk_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/chunking/chunk_codec.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/atomic_file.hpp"

namespace TolvarExpress::Engine {

using Abstractions::HashMismatchException;

namespace {

bool IsHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Stops are checked between slices of a long write.
constexpr std::size_t CacheWriteSlice = 1 << 20;

}  // namespace

void WaitOrStop(std::chrono::milliseconds delay, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing notifies this condition variable and the predicate is constantly false, so a spurious
  // wakeup goes back to sleep; only the timeout or a stop ends the wait. The next call tells the
  // two apart.
  wake.wait_for(lock, token, delay, [] { return false; });
  Core::ThrowIfStopRequested(token);
}

bool IsChunkHashText(std::string_view hash) noexcept {
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), IsHexDigit);
}

bool IsRetryable(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const HashMismatchException& e) {
    // Only a mismatch at the top counts. One wrapped in a not-found error falls through to the
    // chain search below, which does not look for it, and is final.
    if (typeid(e) == typeid(HashMismatchException)) return true;
  } catch (...) {
  }
  return AnyInErrorChain(error, [](const Core::Exception& e) {
    const std::type_info& kind = typeid(e);
    // The first two kinds must match exactly, while the cast also accepts types derived from
    // IOException, such as FileNotFoundException.
    return kind == typeid(Core::HttpRequestException) || kind == typeid(Core::TimeoutException) ||
           dynamic_cast<const Core::IOException*>(&e) != nullptr;
  });
}

std::vector<std::byte> GetBoundedBytes(Abstractions::IContentSource& source, const std::string& key,
                                       const std::string& expected_hash, Abstractions::ByteLimit limit,
                                       const Abstractions::BodyCheck& check, std::stop_token token) {
  // The latest refusal; a failover source reports it as the inner error of
  // its not-found when the last source it asked was refused.
  std::exception_ptr refused;
  auto bounded_check = [&](const std::vector<std::byte>& body) {
    try {
      // Tested before check runs, so check never sees a body over the limit.
      if (limit && static_cast<std::int64_t>(body.size()) > *limit)
        throw HashMismatchException(key, expected_hash, std::string(OversizedContentActual));
      check(body);
    } catch (...) {
      // Kept as a pointer to the very exception being rethrown, because the handler below compares
      // identity, not type or text.
      refused = std::current_exception();
      throw;
    }
  };
  const auto oversized = [&] { return HashMismatchException(key, expected_hash, std::string(OversizedContentActual)); };
  try {
    return source.GetCheckedBytes(key, limit, bounded_check, token);
  } catch (const Abstractions::ContentTooLargeException&) {
    throw oversized();
  } catch (const Abstractions::ContentNotFoundException& e) {
    // A failover whose every source failed names the last failure as its inner error.
    if (refused && e.InnerException() == refused) std::rethrow_exception(refused);
    if (e.InnerException()) {
      try {
        std::rethrow_exception(e.InnerException());
      } catch (const Abstractions::ContentTooLargeException&) {
        throw oversized();
      } catch (...) {
      }
    }
    // The inner handlers have ended, so this rethrows the not-found error itself, with its inner
    // errors still there for IsRetryable.
    throw;
  }
}

namespace {

std::vector<std::byte> DownloadOnce(Abstractions::IContentSource& source, const std::string& key,
                                    const std::string& expected_hash, std::int32_t size, std::stop_token token) {
  const std::size_t plain_size = static_cast<std::size_t>(std::max<std::int32_t>(size, 0));
  // One byte more than the plaintext, for the flag: with size 5000 a raw body of 5001 bytes passes
  // and one of 5002 is refused. A negative size counts as 0, giving a limit of 1.
  const std::int64_t stored_limit = static_cast<std::int64_t>(plain_size) + 1;
  std::vector<std::byte> plaintext;
  // Decoded and hashed per source, so a mirror serving a damaged chunk is
  // passed over for the next one instead of failing every retry alike.
  auto check = [&](const std::vector<std::byte>& stored) {
    std::vector<std::byte> decoded;
    try {
      // Only InvalidDataException becomes a retryable mismatch; other decode errors, such as the
      // one for an unknown flag, pass through and end the download.
      decoded = Chunking::ChunkCodec::Decode(stored, plain_size);
    } catch (const Core::InvalidDataException&) {
      throw HashMismatchException(key, expected_hash, std::string(UndecodableChunkActual));
    }
    std::string actual = Crypto::Sha256Hasher::HashHex(decoded);
    if (!Crypto::Sha256Hasher::HashesEqual(expected_hash, actual))
      throw HashMismatchException(key, expected_hash, std::move(actual));
    // Set only after the hash matched. The stored bytes that GetBoundedBytes returns are dropped,
    // as the decoding is already done.
    plaintext = std::move(decoded);
  };
  GetBoundedBytes(source, key, expected_hash, stored_limit, check, token);
  return plaintext;
}

}  // namespace

std::vector<std::byte> DownloadChunkPlaintext(Abstractions::IContentSource& source, const std::string& key,
                                              const std::string& expected_hash, std::int32_t size,
                                              Core::ILogger& log, std::int32_t max_attempts,
                                              const RetryWait& wait, std::stop_token token) {
  for (std::int32_t attempt = 1;; ++attempt) {
    try {
      return DownloadOnce(source, key, expected_hash, size, token);
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      // The first attempt runs whatever max_attempts is. If a stop was requested meanwhile, the
      // download's own failure is raised, not a cancellation error.
      if (attempt >= max_attempts || token.stop_requested() || !IsRetryable(failure)) throw;
      // Attempt 1 gives 400 ms, attempt 2 gives 800 and attempt 3 gives 1600.
      const auto delay = FirstRetryDelay * (1LL << (attempt - 1));
      log.Warning(ChunkRetryWarning,
                  {{"Key", key},
                   {"Attempt", attempt},
                   {"MaxAttempts", max_attempts},
                   {"Error", Core::DescribeError(failure)},
                   {"DelayMs", delay.count()}},
                  failure);
      // An error thrown by the wait leaves the function, since this handler is outside the try
      // block; that is how a stop ends the loop.
      if (wait)
        wait(delay, token);
      else
        WaitOrStop(delay, token);
    }
  }
}

std::string ChunkCacheFileFor(const std::string& cache_dir, std::string_view hash) {
  if (!IsChunkHashText(hash))
    throw Core::ArgumentException("Not a chunk hash (hash): '" + std::string(hash) + "'");
  // The hash keeps its case, so "AB..." goes to folder AB, not ab.
  return (std::filesystem::path(cache_dir) / std::string(hash.substr(0, 2)) / std::string(hash)).string();
}

void WriteCacheFile(const std::string& path, std::span<const std::byte> bytes, std::stop_token token) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) Core::ThrowErrno(ec.value(), "create folder", folder);
  // A sibling in the same folder keeps the rename within one file system, where it replaces the
  // old file in one step.
  const std::string temp = path + std::string(Fs::AtomicFile::TempFileInfix) + Fs::NewGuidText();
  try {
    Core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.Valid()) Core::ThrowLastErrno("open", temp);
    while (!bytes.empty()) {
      Core::ThrowIfStopRequested(token);
      const std::size_t slice = std::min(bytes.size(), CacheWriteSlice);
      ssize_t written = ::write(fd.Get(), bytes.data(), slice);
      if (written < 0) {
        if (errno == EINTR) continue;
        Core::ThrowLastErrno("write", temp);
      }
      // Advances by what was really written, so a short write continues from the right byte.
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    // Closed before the rename, so an error raised here leaves whatever was at path untouched.
    fd.Close(temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) Core::ThrowLastErrno("rename", temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

bool CacheFileExists(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link to a regular file counts as present here, unlike in
  // OpenExistingRegularFile. Any stat failure reads as absent.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<Core::UniqueFd> OpenExistingRegularFile(const std::string& path, std::int64_t* size) {
  Core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.Valid()) {
    // ELOOP is what O_NOFOLLOW gives for a link, and ENXIO what opening a socket gives.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENXIO || errno == EISDIR)
      return std::nullopt;
    Core::ThrowLastErrno("open", path);
  }
  struct stat info {};
  // Asks the open descriptor rather than the path, so type and length belong to the file returned
  // even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &info) != 0) Core::ThrowLastErrno("stat", path);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  if (size) *size = static_cast<std::int64_t>(info.st_size);
  return fd;
}

}  // namespace TolvarExpress::Engine
