#pragma once
// The one way the engine reaches stored content: objects addressed by key on a
// content host (HTTP, failover across mirrors, or a local folder).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/content_progress.hpp"

namespace TolvarExpress::Abstractions {

// The limit on the bytes GetBytes may read; none reads the whole object.
using ByteLimit = std::optional<std::int64_t>;

// Core::ArgumentOutOfRangeException for a negative limit.
void CheckByteLimit(const ByteLimit& max_bytes);
// ContentTooLargeException(key, limit, expected_hash) when size bytes pass
// the limit. Sources raise it as soon as they know, before they hold more
// than the limit, so a reader of outside content bounds its memory and disk.
void EnsureWithinByteLimit(const std::string& key, std::int64_t size, const ByteLimit& max_bytes,
                           const std::optional<std::string>& expected_hash = std::nullopt);

// Checks a body one source delivered before it is accepted; throws to refuse it.
using BodyCheck = std::function<void(const std::vector<std::byte>& body)>;

class IContentSource {
 public:
  virtual ~IContentSource() = default;

  // The whole stored object of key. A key the source does not hold fails with
  // ContentNotFoundException; a requested stop with Core::OperationCanceledException.
  // An object longer than max_bytes fails with ContentTooLargeException, like
  // any other failure of the host (a failover moves on to the next one).
  virtual std::vector<std::byte> GetBytes(const std::string& key, ByteLimit max_bytes, std::stop_token token) = 0;
  // The whole object, however long.
  std::vector<std::byte> GetBytes(const std::string& key, std::stop_token token) {
    return GetBytes(key, std::nullopt, std::move(token));
  }

  // GetBytes whose body must pass check. A failover source checks each
  // source's body on its own, so a source that serves damaged content counts
  // as a failed source and the next one is asked within the same call; a
  // single source checks its one body, and check's error passes unchanged.
  virtual std::vector<std::byte> GetCheckedBytes(const std::string& key, ByteLimit max_bytes,
                                                 const BodyCheck& check, std::stop_token token) {
    std::vector<std::byte> body = GetBytes(key, max_bytes, std::move(token));
    check(body);
    return body;
  }

  // Stores the object of key at destination. With an expected hash (64 hex
  // characters) the object's SHA-256 must match it, else HashMismatchException;
  // without one the object is stored unchecked. A missing key fails with
  // ContentNotFoundException. progress, when set, receives reports as bytes arrive.
  // An object longer than max_bytes fails with ContentTooLargeException: a
  // declared length past it before the first body byte, a body at the write
  // that crosses it; nothing of it is left at destination or in a part file.
  virtual void DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                              const std::optional<std::string>& expected_hash, ByteLimit max_bytes,
                              const ContentProgressSink& progress, std::stop_token token) = 0;
  // The whole object, however long.
  void DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                      const std::optional<std::string>& expected_hash, const ContentProgressSink& progress,
                      std::stop_token token) {
    DownloadToFile(key, destination, expected_hash, std::nullopt, progress, std::move(token));
  }
};

}  // namespace TolvarExpress::Abstractions
