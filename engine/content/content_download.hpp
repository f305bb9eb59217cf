#pragma once
// Copies a stream into a file while hashing it: the bytes are read once,
// written once and fed to SHA-256 from the same buffer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "engine/abstractions/content_progress.hpp"

namespace TolvarExpress::Content {

// A readable stream: fills as much of the buffer as it can and returns the
// count, 0 at the end.
using ByteReader = std::function<std::size_t(std::span<std::byte>)>;

class ContentDownload {
 public:
  // Writes everything source yields to destination (created or truncated; its
  // folder created when missing) and returns the lower-case hex SHA-256 of
  // the bytes. Progress is reported after each block with total_bytes passed
  // through unchanged. With an expected hash that differs:
  // HashMismatchException naming the destination path; the file keeps the
  // copied bytes. A stop is honoured between blocks.
  static std::string CopyVerified(const ByteReader& source, const std::filesystem::path& destination,
                                  const std::optional<std::string>& expected_hash,
                                  std::optional<std::int64_t> total_bytes,
                                  const Abstractions::ContentProgressSink& progress, std::stop_token token);
  static std::string CopyVerified(std::istream& source, const std::filesystem::path& destination,
                                  const std::optional<std::string>& expected_hash,
                                  std::optional<std::int64_t> total_bytes,
                                  const Abstractions::ContentProgressSink& progress, std::stop_token token);
};

}  // namespace TolvarExpress::Content
