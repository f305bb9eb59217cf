#include "engine/chunking/chunker.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"

namespace TolvarExpress::Chunking {
namespace {

using Gear = Chunker::GearTable;

const Gear& GearValues() {
  static const Gear table = Chunker::BuildGearTable();
  return table;
}

// The rolling value at a position depends only on the last 64 bytes rolled in
// (each step shifts the older contributions one bit further out). So a search
// may start anywhere: rolling the 64 bytes before it (or from the chunk's
// first byte, whichever is later) gives exactly the value that rolling from
// the chunk's first byte would give.
constexpr std::int64_t kWindow = 64;

inline std::uint64_t Roll(std::uint64_t h, std::uint8_t byte, const Gear& gear) { return (h << 1) + gear[byte]; }

// The value rolled over p[max(0, at - 64), at).
inline std::uint64_t WarmUp(const std::uint8_t* p, std::int64_t at, const Gear& gear) {
  std::uint64_t h = 0;
  for (std::int64_t i = std::max<std::int64_t>(0, at - kWindow); i < at; ++i) h = Roll(h, p[i], gear);
  return h;
}

// First i in [from, to) whose rolled value has (h & mask) == 0, or -1.
std::int64_t ScanScalar(const std::uint8_t* p, std::int64_t from, std::int64_t to, std::uint64_t mask,
                        const Gear& gear) {
  std::uint64_t h = WarmUp(p, from, gear);
  for (std::int64_t i = from; i < to; ++i) {
    h = Roll(h, p[i], gear);
    if ((h & mask) == 0) return i;
  }
  return -1;
}

// The same search, four times faster: one rolling value is a serial chain of
// one shift and one add per byte, so the region is cut into windows of four
// lanes that roll independently (each warmed up on its own 64 bytes) and keep
// the CPU's execution units busy. A window with any match is searched again
// serially, which yields its first match.
constexpr std::int64_t kLane = 16 * 1024;
constexpr std::int64_t kLanes = 4;

std::int64_t Scan(const std::uint8_t* p, std::int64_t from, std::int64_t to, std::uint64_t mask, const Gear& gear) {
  std::int64_t at = from;
  while (to - at >= kLanes * kLane) {
    const std::uint8_t* q0 = p + at;
    const std::uint8_t* q1 = q0 + kLane;
    const std::uint8_t* q2 = q1 + kLane;
    const std::uint8_t* q3 = q2 + kLane;
    std::uint64_t h0 = WarmUp(p, at, gear);
    std::uint64_t h1 = WarmUp(p, at + kLane, gear);
    std::uint64_t h2 = WarmUp(p, at + 2 * kLane, gear);
    std::uint64_t h3 = WarmUp(p, at + 3 * kLane, gear);
    for (std::int64_t j = 0; j < kLane; ++j) {
      h0 = Roll(h0, q0[j], gear);
      h1 = Roll(h1, q1[j], gear);
      h2 = Roll(h2, q2[j], gear);
      h3 = Roll(h3, q3[j], gear);
      if ((h0 & mask) && (h1 & mask) && (h2 & mask) && (h3 & mask)) [[likely]]
        continue;
      return ScanScalar(p, at, at + kLanes * kLane, mask, gear);
    }
    at += kLanes * kLane;
  }
  return ScanScalar(p, at, to, mask, gear);
}

inline std::uint64_t LowBitsMask(int bits) {
  // Shift counts wrap modulo 64 on purpose: 0 bits minus one gives 2^63 - 1.
  return (std::uint64_t{1} << (static_cast<unsigned>(bits) & 63u)) - 1;
}

int CutPointAt(const std::uint8_t* p, std::int64_t remaining, const ChunkerOptions& o, const Gear& gear) {
  if (remaining <= o.Min()) return static_cast<int>(remaining);
  const int bits = o.Bits();
  const std::uint64_t strict = LowBitsMask(bits + 1);
  const std::uint64_t loose = LowBitsMask(bits - 1);
  const std::int64_t limit = std::min<std::int64_t>(remaining, o.Max());
  const std::int64_t normal = std::min<std::int64_t>(o.Avg(), limit);
  const std::int64_t first = std::max(o.Min(), 0);

  if (first < normal) {
    std::int64_t hit = Scan(p, first, normal, strict, gear);
    if (hit >= 0) return static_cast<int>(hit + 1);
  }
  const std::int64_t loose_from = std::max(first, normal);
  if (loose_from < limit) {
    std::int64_t hit = Scan(p, loose_from, limit, loose, gear);
    if (hit >= 0) return static_cast<int>(hit + 1);
  }
  return static_cast<int>(limit);
}

const std::uint8_t* Bytes(std::span<const std::byte> data) {
  return reinterpret_cast<const std::uint8_t*>(data.data());
}

ChunkSpan MakeSpan(std::span<const std::byte> data, std::int64_t offset, int length) {
  auto piece = data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  return ChunkSpan{offset, length, Crypto::Sha256Hasher::HashHex(piece)};
}

std::vector<ChunkSpan> SplitSerial(std::span<const std::byte> data, const ChunkerOptions& o) {
  const Gear& gear = GearValues();
  const auto size = static_cast<std::int64_t>(data.size());
  std::vector<ChunkSpan> spans;
  for (std::int64_t pos = 0; pos < size;) {
    int length = CutPointAt(Bytes(data) + pos, size - pos, o, gear);
    spans.push_back(MakeSpan(data, pos, length));
    pos += length;
  }
  return spans;
}

// Below this size a second thread costs more than it saves.
constexpr std::size_t kPipelineMinBytes = 8u << 20;
// The boundary search hands over cut points in batches of at least this many
// bytes, so tiny chunks don't cost a lock each.
constexpr std::int64_t kHandoverBytes = 1 << 20;

// Boundary search on a second thread, hashing on the caller's: hashing is the
// slower of the two, so Split takes about as long as hashing the buffer alone.
std::vector<ChunkSpan> SplitPipelined(std::span<const std::byte> data, const ChunkerOptions& o) {
  const Gear& gear = GearValues();
  const auto size = static_cast<std::int64_t>(data.size());

  std::mutex mutex;
  std::condition_variable ready;
  std::vector<int> handed;  // cut lengths found and not yet taken
  bool finished = false;

  auto search = [&](std::stop_token stop) {
    std::vector<int> batch;
    std::int64_t batch_bytes = 0;
    for (std::int64_t pos = 0; pos < size && !stop.stop_requested();) {
      int length = CutPointAt(Bytes(data) + pos, size - pos, o, gear);
      batch.push_back(length);
      batch_bytes += length;
      pos += length;
      if (batch_bytes >= kHandoverBytes || pos >= size) {
        std::lock_guard lock(mutex);
        handed.insert(handed.end(), batch.begin(), batch.end());
        finished = pos >= size;
        batch.clear();
        batch_bytes = 0;
        ready.notify_one();
      }
    }
  };

  std::jthread searcher;
  try {
    searcher = std::jthread(search);
  } catch (const std::system_error&) {
    return SplitSerial(data, o);  // no thread to be had: same result, one core
  }

  std::vector<ChunkSpan> spans;
  std::vector<int> taken;
  std::int64_t pos = 0;
  for (bool done = false; !done;) {
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return !handed.empty() || finished; });
      taken.swap(handed);
      done = finished;
    }
    for (int length : taken) {
      spans.push_back(MakeSpan(data, pos, length));
      pos += length;
    }
    taken.clear();
  }
  return spans;
}

}  // namespace

ChunkerOptions::ChunkerOptions(int min, int avg, int max) : min_(min), avg_(avg), max_(max) {
  if (max < 1)
    throw Core::ArgumentOutOfRangeException(
        fmt::format("The maximum chunk length must be at least 1 (was {}).", max));
}

const ChunkerOptions& ChunkerOptions::Default() {
  static const ChunkerOptions options(5 * 1024 * 1024, 10 * 1024 * 1024, 20 * 1024 * 1024);
  return options;
}

int ChunkerOptions::Bits() const noexcept {
  int bits = 0;
  for (int a = avg_; a > 1; a >>= 1) ++bits;
  return bits;
}

Chunker::GearTable Chunker::BuildGearTable() {
  constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
  GearTable gear{};
  std::uint64_t state = kGolden;
  for (auto& value : gear) {
    state += kGolden;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    value = z ^ (z >> 31);
  }
  return gear;
}

int Chunker::CutPoint(std::span<const std::byte> data, std::int64_t start, const ChunkerOptions& options) {
  const auto size = static_cast<std::int64_t>(data.size());
  if (start < 0 || start > size)
    throw Core::ArgumentOutOfRangeException(
        fmt::format("The chunk start {} lies outside the buffer of {} bytes.", start, size));
  return CutPointAt(Bytes(data) + start, size - start, options, GearValues());
}

std::vector<ChunkSpan> Chunker::Split(std::span<const std::byte> data, const std::optional<ChunkerOptions>& options) {
  const ChunkerOptions& o = options ? *options : ChunkerOptions::Default();
  if (data.size() < kPipelineMinBytes) return SplitSerial(data, o);
  return SplitPipelined(data, o);
}

}  // namespace TolvarExpress::Chunking
