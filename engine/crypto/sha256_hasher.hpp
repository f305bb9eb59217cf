#pragma once
// SHA-256 as the engine stores, sends and compares it: 64 lower-case hex
// characters. Backed by OpenSSL's EVP interface (hardware-accelerated where
// the CPU offers it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace TolvarExpress::Crypto {

// An incremental SHA-256 for data that arrives in pieces (downloads, streams).
// After Finish/FinishHex the hasher starts over and can be fed again.
class IncrementalSha256 {
 public:
  static constexpr std::size_t DigestSize = 32;

  IncrementalSha256();
  ~IncrementalSha256();
  IncrementalSha256(const IncrementalSha256&) = delete;
  IncrementalSha256& operator=(const IncrementalSha256&) = delete;

  void Update(std::span<const std::byte> data);
  void Update(const void* data, std::size_t size);
  // Feeds the file's first length bytes (the whole file without a length).
  // A file shorter than length raises Core::IOException; open and read
  // failures the mapped Core file errors; a requested stop
  // Core::OperationCanceledException (checked between reads).
  void UpdateFromFile(const std::filesystem::path& path, std::optional<std::uint64_t> length = std::nullopt,
                      std::stop_token token = {});
  std::array<std::byte, DigestSize> Finish();
  std::string FinishHex();

 private:
  void Restart();
  evp_md_ctx_st* ctx_;
};

class Sha256Hasher {
 public:
  // Read size of HashFile and HashStream; no whole-file buffer is ever made.
  static constexpr std::size_t BufferSize = 1024 * 1024;

  static std::string HashHex(std::span<const std::byte> data);
  static std::string HashHex(std::string_view data);

  // Hash of the whole file. Missing/denied/unreadable files raise the mapped
  // Core file errors; a requested stop raises Core::OperationCanceledException
  // (checked between reads).
  static std::string HashFile(const std::filesystem::path& path, std::stop_token token = {});

  // Hash of the stream from its current position to its end; the stream stays
  // open. A read failure raises Core::IOException.
  static std::string HashStream(std::istream& stream, std::stop_token token = {});

  // Whether two hex texts (either letter case) denote the same bytes, compared
  // in constant time. Odd length or a non-hex character raises
  // Core::FormatException; texts of different decoded length are unequal.
  static bool HashesEqual(std::string_view left, std::string_view right);

  // Lower-case hex of arbitrary bytes.
  static std::string ToHex(std::span<const std::byte> bytes);
};

}  // namespace TolvarExpress::Crypto
