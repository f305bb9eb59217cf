/*
 * Pins the chunk splitter from several sides: fixed spans and digests for known bytes, a slow
 * restatement of the cut rule, and properties such as full coverage and stability under an edit.
 * Random test bytes come from fixed seeds, so a failure repeats. ReferenceLayout walks a buffer
 * through ReferenceCut, and its pairs are compared with those Layout extracts from Split.
 * ReferenceCut takes its gear table from Chunker itself, so that comparison alone does not pin the
 * table; the literal values and golden spans do.
 */
#include "engine/chunking/chunker.hpp"

#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"

namespace TolvarExpress::Chunking {
namespace {

constexpr int kMiB = 1024 * 1024;

// SplitMix64 bytes (little-endian words); the golden values below were
// computed from the same stream by an independent implementation.
std::vector<std::byte> PseudoRandom(std::size_t n, std::uint64_t seed) {
  std::vector<std::byte> out(n);
  std::uint64_t s = seed;
  // The k loop stops at n, so a length of 15 uses one full word and seven bytes of the next.
  for (std::size_t i = 0; i < n; i += 8) {
    s += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<std::byte>(z >> (8 * k));
  }
  return out;
}

std::vector<std::pair<std::int64_t, int>> Layout(const std::vector<ChunkSpan>& spans) {
  std::vector<std::pair<std::int64_t, int>> out;
  for (const auto& s : spans) out.emplace_back(s.Offset, s.Length);
  return out;
}

// The cut rule in its plain form: roll from the chunk's first byte, test
// every offset from Min on. Slow, and the yardstick for the fast search.
int ReferenceCut(std::span<const std::byte> d, std::int64_t start, const ChunkerOptions& o) {
  static const auto gear = Chunker::BuildGearTable();
  std::int64_t rem = static_cast<std::int64_t>(d.size()) - start;
  if (rem <= o.Min()) return static_cast<int>(rem);
  int b = o.Bits();
  // Avg 256 gives b = 8, a strict mask of 9 bits (511) and a loose one of 7 (127), so a match is
  // rarer before Avg than after it. For b = 0 the loose shift of -1 becomes 63 through the
  // unsigned cast and the & 63, which keeps it defined.
  std::uint64_t strict = (std::uint64_t{1} << ((b + 1) & 63)) - 1;
  std::uint64_t loose = (std::uint64_t{1} << (static_cast<unsigned>(b - 1) & 63)) - 1;
  std::int64_t limit = std::min<std::int64_t>(rem, o.Max());
  // Clamped to limit, so Avg 3000 with Max 70 gives 70 and the loose mask is never used.
  std::int64_t normal = std::min<std::int64_t>(o.Avg(), limit);
  std::uint64_t h = 0;
  for (std::int64_t i = 0; i < limit; ++i) {
    // The sum wraps modulo 2^64 and each shift moves older bytes up, so a byte has left h after 64
    // further steps. Bytes before Min are rolled in too, although no cut is tested there.
    h = (h << 1) + gear[std::to_integer<std::uint8_t>(d[start + i])];
    // The matching byte belongs to the chunk, hence i + 1: the shortest chunk cut by a match has
    // Min + 1 bytes. With Min at or below 0, testing starts at the first byte.
    if (i >= o.Min() && (h & (i < normal ? strict : loose)) == 0) return static_cast<int>(i + 1);
  }
  return static_cast<int>(limit);
}

std::vector<std::pair<std::int64_t, int>> ReferenceLayout(std::span<const std::byte> d, const ChunkerOptions& o) {
  std::vector<std::pair<std::int64_t, int>> out;
  // Ends because each cut is at least 1 here: the remainder is above 0 and Max is at least 1.
  for (std::int64_t pos = 0; pos < static_cast<std::int64_t>(d.size());) {
    int len = ReferenceCut(d, pos, o);
    out.emplace_back(pos, len);
    pos += len;
  }
  return out;
}

TEST(ChunkerTest, GearTableCheckValues) {
  auto gear = Chunker::BuildGearTable();
  // SplitMix64 seeded with 0 yields 0xe220a8397b1dcdaf first; seeding with the
  // increment itself skips that one, so these are its 2nd and 3rd outputs.
  EXPECT_EQ(gear[0], 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(gear[1], 0x06c45d188009454fULL);
  EXPECT_EQ(gear[2], 0xf88bb8a8724c81ecULL);
  EXPECT_EQ(gear[255], 0xcbdc6d34b7c7534dULL);
}

TEST(ChunkerTest, BitsTable) {
  const std::pair<int, int> cases[] = {
      {std::numeric_limits<int>::min(), 0}, {-5, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2},
      {8388607, 22}, {8388608, 23}, {10485760, 23}, {std::numeric_limits<int>::max(), 30},
  };
  // Both sides of a power of two are tried: 8388607 is 2^23 - 1 and gives 22, 8388608 gives 23.
  // Max is 1 because the constructor throws on anything lower.
  for (auto [avg, bits] : cases) EXPECT_EQ(ChunkerOptions(0, avg, 1).Bits(), bits) << "Avg " << avg;
  EXPECT_EQ(ChunkerOptions::Default(), ChunkerOptions(5 * kMiB, 10 * kMiB, 20 * kMiB));
  EXPECT_EQ(ChunkerOptions::Default().Bits(), 23);
}

TEST(ChunkerTest, MaxBelowOneIsRejected) {
  for (int max : {0, -1, std::numeric_limits<int>::min()})
    EXPECT_THROW(ChunkerOptions(0, 1, max), Core::ArgumentOutOfRangeException) << max;
  // Max 1 is the smallest that ends: one-byte chunks.
  auto data = PseudoRandom(5, 1);
  EXPECT_EQ(Chunker::Split(data, ChunkerOptions(0, 0, 1)).size(), 5u);
}

TEST(ChunkerTest, CutPointRejectsStartOutsideTheBuffer) {
  auto data = PseudoRandom(10, 1);
  ChunkerOptions o(0, 4, 8);
  EXPECT_THROW(Chunker::CutPoint(data, -1, o), Core::ArgumentOutOfRangeException);
  EXPECT_THROW(Chunker::CutPoint(data, 11, o), Core::ArgumentOutOfRangeException);
  // A start equal to the size is accepted: nothing remains, so the length is 0.
  EXPECT_EQ(Chunker::CutPoint(data, 10, o), 0);
}

TEST(ChunkerTest, GoldenSpansForSmallOptions) {
  auto data = PseudoRandom(8192, 12345);
  // Min 64, Avg 256 (strict mask 9 bits, loose 7), Max 1024.
  auto spans = Chunker::Split(data, ChunkerOptions(64, 256, 1024));
  const std::vector<std::pair<std::int64_t, int>> expected = {
      {0, 335},     {335, 100},   {435, 257},   {692, 100},   {792, 356},   {1148, 273},  {1421, 248},
      {1669, 120},  {1789, 359},  {2148, 455},  {2603, 81},   {2684, 512},  {3196, 446},  {3642, 112},
      {3754, 459},  {4213, 316},  {4529, 98},   {4627, 515},  {5142, 392},  {5534, 121},  {5655, 503},
      {6158, 363},  {6521, 150},  {6671, 144},  {6815, 260},  {7075, 369},  {7444, 312},  {7756, 384},
      {8140, 52}};
  // 8140 + 52 reaches 8192: the last span may be shorter than Min because it is just the
  // remainder.
  EXPECT_EQ(Layout(spans), expected);
  EXPECT_EQ(spans.front().Hash, "874ef901007ace1724f6e2cebcef886c77d5dfc4c510b62d253ede0dee729eb8");
  EXPECT_EQ(spans.back().Hash, "ca9e8544f8917fd8a32bc421335d7a18637293b1c944428bdafec2e2ba0c1476");

  // Min above Avg: only the loose mask is ever tested.
  const std::vector<std::pair<std::int64_t, int>> loose_only = {
      {0, 335},    {335, 303},  {638, 336},  {974, 376},  {1350, 319}, {1669, 479}, {2148, 321}, {2469, 317},
      {2786, 315}, {3101, 433}, {3534, 441}, {3975, 392}, {4367, 331}, {4698, 375}, {5073, 461}, {5534, 305},
      {5839, 319}, {6158, 363}, {6521, 374}, {6895, 343}, {7238, 404}, {7642, 363}, {8005, 187}};
  // Avg 200 gives Bits 7 and a loose mask of 6 bits. Testing starts at offset 300, past Avg, so a
  // matched chunk has at least 301 bytes; the closing 187 are a remainder below Min.
  EXPECT_EQ(Layout(Chunker::Split(data, ChunkerOptions(300, 200, 700))), loose_only);
}

TEST(ChunkerTest, ZeroOneFourOptions) {
  // Bits 0: strict mask 1 tested at offset 0, then the loose mask 2^63 - 1.
  ChunkerOptions o(0, 1, 4);
  EXPECT_EQ(o.Bits(), 0);
  const std::byte four[] = {std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3}};
  // gear[0] ends in 0xf4, so its low bit is 0 and byte 0 is a chunk alone. gear[1] ends in 0x4f,
  // so the strict test fails, the loose one finds no match, and bytes 1 to 3 run to the end.
  auto spans = Chunker::Split(four, o);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (ChunkSpan{0, 1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"}));
  EXPECT_EQ(spans[1], (ChunkSpan{1, 3, "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81"}));

  auto data = PseudoRandom(64, 12345);
  const std::vector<std::pair<std::int64_t, int>> expected = {
      {0, 4},  {4, 1},  {5, 1},  {6, 1},  {7, 4},  {11, 1}, {12, 1}, {13, 1}, {14, 4}, {18, 1},
      {19, 1}, {20, 4}, {24, 1}, {25, 4}, {29, 4}, {33, 1}, {34, 4}, {38, 1}, {39, 4}, {43, 1},
      {44, 4}, {48, 4}, {52, 1}, {53, 4}, {57, 4}, {61, 1}, {62, 2}};
  EXPECT_EQ(Layout(Chunker::Split(data, o)), expected);
}

TEST(ChunkerTest, ShortBuffers) {
  ChunkerOptions o(16, 32, 64);
  EXPECT_TRUE(Chunker::Split({}, o).empty());
  EXPECT_TRUE(Chunker::Split({}).empty());
  // 16 equals Min and still gives one chunk without a boundary test.
  for (std::size_t n : {1u, 15u, 16u}) {
    auto data = PseudoRandom(n, 3);
    auto spans = Chunker::Split(data, o);
    ASSERT_EQ(spans.size(), 1u) << n;
    EXPECT_EQ(spans[0], (ChunkSpan{0, static_cast<int>(n), Crypto::Sha256Hasher::HashHex(data)}));
  }
}

// The fast search (lanes, warm-up before Min, the second thread) against the
// plain rule, over option sets that reach every path.
TEST(ChunkerTest, MatchesThePlainRuleOnRandomBuffers) {
  struct Case {
    std::size_t size;
    ChunkerOptions options;
  };
  const Case cases[] = {
      {20000, ChunkerOptions(0, 1, 4)},
      {20000, ChunkerOptions(0, 2, 9)},  // loose mask 0: every tested offset cuts
      {20000, ChunkerOptions(-7, 40, 100)},
      {20000, ChunkerOptions(10, 3000, 70)},  // Avg beyond Max
      {3 * kMiB, ChunkerOptions(1000, 65536, 1 * kMiB)},
      {3 * kMiB, ChunkerOptions(0, 1 << 18, 1 * kMiB)},
      {3 * kMiB, ChunkerOptions(200000, 150000, 900000)},
      {3 * kMiB, ChunkerOptions(30, 1 << 20, std::numeric_limits<int>::max())},
      {12 * kMiB, ChunkerOptions(100000, 300000, 2 * kMiB)},  // second thread
      {9 * kMiB, ChunkerOptions(0, 64, 256)},                // second thread, small chunks
  };
  std::uint64_t seed = 1;
  for (const auto& c : cases) {
    auto data = PseudoRandom(c.size, seed++);
    auto spans = Chunker::Split(data, c.options);
    SCOPED_TRACE(testing::Message() << "size " << c.size << " options " << c.options.Min() << "/"
                                    << c.options.Avg() << "/" << c.options.Max());
    ASSERT_EQ(Layout(spans), ReferenceLayout(data, c.options));
    // Hashes are sampled: 1000 spans give a step of 20. Below 50 spans the division gives 0, and
    // the max with 1 keeps the loop moving.
    for (std::size_t i = 0; i < spans.size(); i += std::max<std::size_t>(1, spans.size() / 50)) {
      auto piece = std::span(data).subspan(spans[i].Offset, spans[i].Length);
      ASSERT_EQ(spans[i].Hash, Crypto::Sha256Hasher::HashHex(piece));
    }
  }
}

TEST(ChunkerTest, InvariantsWithDefaultOptions) {
  std::mt19937_64 rng(99);
  // 5 MiB is exactly Min and takes the remainder path; one byte more is the smallest size at which
  // a boundary is tested, on its last byte.
  for (std::size_t size : {std::size_t{5 * kMiB}, std::size_t{5 * kMiB + 1}, std::size_t{47 * kMiB + 123}}) {
    std::vector<std::byte> data(size);
    for (auto& b : data) b = static_cast<std::byte>(rng());
    auto spans = Chunker::Split(data);
    ASSERT_FALSE(spans.empty());
    std::int64_t expected_offset = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].Offset, expected_offset);
      EXPECT_LE(spans[i].Length, 20 * kMiB);
      EXPECT_GE(spans[i].Length, 1);
      if (i + 1 < spans.size()) {
        // The last chunk is exempt, as it may be any remainder. The others end at offset 5 MiB at
        // the earliest, so they hold at least one byte more than Min.
        EXPECT_GE(spans[i].Length, 5 * kMiB + 1);
      }
      EXPECT_EQ(spans[i].Hash.size(), 64u);
      expected_offset += spans[i].Length;
    }
    EXPECT_EQ(expected_offset, static_cast<std::int64_t>(size));
    if (size == 47 * kMiB + 123) {
      EXPECT_EQ(Chunker::Split(data), spans);  // deterministic
    }
  }
}

TEST(ChunkerTest, InsertedByteKeepsAlmostAllChunks) {
  ChunkerOptions o(2048, 8192, 65536);
  auto data = PseudoRandom(4 * kMiB, 42);
  auto edited = data;
  edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(data.size() / 2), std::byte{0x5a});

  auto before = Chunker::Split(data, o);
  auto after = Chunker::Split(edited, o);
  std::set<std::string> old_hashes;
  for (const auto& s : before) old_hashes.insert(s.Hash);
  std::size_t kept = 0;
  // Compared by hash, since offsets after the insertion shift by one. count on a set is 0 or 1, so
  // each chunk of after adds at most one.
  for (const auto& s : after) kept += old_hashes.count(s.Hash);
  ASSERT_GT(before.size(), 200u);
  // Only the chunk holding the edit (and at most its successor, whose start
  // may move) may change.
  EXPECT_GE(kept + 2, after.size());
  EXPECT_GE(kept + 2, before.size());
}

TEST(ChunkerTest, ContentThatNeverMatchesGivesMaxSizedChunks) {
  // Past 64 zero bytes the rolling value is constant, -gear[0], whose low 24
  // bits are not all zero: no mask of these options ever matches.
  std::vector<std::byte> zeros(10000);
  // gear[0] ends in 0xf4, so the constant ends in 0x0c and fails both the 11-bit and the 9-bit
  // mask. Min 100 lies past the first 64 bytes, and 1808 is what two cuts at 4096 leave of 10000.
  EXPECT_EQ(Layout(Chunker::Split(zeros, ChunkerOptions(100, 1024, 4096))),
            (std::vector<std::pair<std::int64_t, int>>{{0, 4096}, {4096, 4096}, {8192, 1808}}));

  std::vector<std::byte> big(45 * kMiB);
  // After two cuts at Max exactly Min bytes remain, so the last chunk comes from the remainder
  // rule without a test.
  EXPECT_EQ(Layout(Chunker::Split(big)), (std::vector<std::pair<std::int64_t, int>>{
                                              {0, 20 * kMiB}, {20 * kMiB, 20 * kMiB}, {40 * kMiB, 5 * kMiB}}));
}

}  // namespace
}  // namespace TolvarExpress::Chunking
