#pragma once
// Content-defined chunking. A boundary falls where a rolling gear hash of the
// bytes just before it has enough zero low bits, so boundaries follow the
// content: inserting or removing bytes moves only the chunks around the edit.
// The same bytes with the same options always give the same spans; stored
// packages depend on that, so the table, masks and cut rule never change.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace TolvarExpress::Chunking {

class ChunkerOptions {
 public:
  // Max below 1 raises Core::ArgumentOutOfRangeException (no chunk could ever
  // end). No other relation between the three values is required.
  ChunkerOptions(int min, int avg, int max);

  // 5 MiB / 10 MiB / 20 MiB.
  static const ChunkerOptions& Default();

  // No boundary is tested before offset Min of a chunk; a remainder of at most
  // Min bytes is one last chunk.
  int Min() const noexcept { return min_; }
  // Where the strict mask gives way to the loose one.
  int Avg() const noexcept { return avg_; }
  // A chunk is cut here when no boundary was found.
  int Max() const noexcept { return max_; }
  // How often Avg can be halved while it is above 1: floor(log2 Avg), 0 for Avg <= 1.
  int Bits() const noexcept;

  friend bool operator==(const ChunkerOptions&, const ChunkerOptions&) = default;

 private:
  int min_;
  int avg_;
  int max_;
};

struct ChunkSpan {
  std::int64_t Offset = 0;
  int Length = 0;
  // SHA-256 of the chunk's bytes, 64 lower-case hex characters.
  std::string Hash;

  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

class Chunker {
 public:
  using GearTable = std::array<std::uint64_t, 256>;

  // The chunks of data, covering it in order without gaps. Default options
  // when none are given. For large buffers the boundary search runs on a
  // second thread while the caller hashes the chunks found so far; the result
  // does not depend on it.
  static std::vector<ChunkSpan> Split(std::span<const std::byte> data,
                                      const std::optional<ChunkerOptions>& options = std::nullopt);

  // Length of the chunk that begins at start (0 <= start <= data.size(),
  // else Core::ArgumentOutOfRangeException).
  static int CutPoint(std::span<const std::byte> data, std::int64_t start, const ChunkerOptions& options);

  // SplitMix64 from seed 0x9e3779b97f4a7c15, 256 values.
  static GearTable BuildGearTable();
};

}  // namespace TolvarExpress::Chunking
