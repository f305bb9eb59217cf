#pragma once
// The one way the engine reaches stored content: objects addressed by key on a
// content host (HTTP, failover across mirrors, or a local folder).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/abstractions/content_progress.hpp"

namespace TolvarExpress::Abstractions {

class IContentSource {
 public:
  virtual ~IContentSource() = default;

  // The whole stored object of key. A key the source does not hold fails with
  // ContentNotFoundException; a requested stop with Core::OperationCanceledException.
  virtual std::vector<std::byte> GetBytes(const std::string& key, std::stop_token token) = 0;

  // Stores the object of key at destination. With an expected hash (64 hex
  // characters) the object's SHA-256 must match it, else HashMismatchException;
  // without one the object is stored unchecked. A missing key fails with
  // ContentNotFoundException. progress, when set, receives reports as bytes arrive.
  virtual void DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                              const std::optional<std::string>& expected_hash,
                              const ContentProgressSink& progress, std::stop_token token) = 0;
};

}  // namespace TolvarExpress::Abstractions
