#include "engine/chunking/chunk_stream.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace TolvarExpress::Chunking {
namespace {

std::vector<std::byte> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(random());
  return out;
}

// Written in pieces of any sizes, the stream gives exactly Split's spans over
// the whole, and the bytes handed out are the chunks' own.
TEST(ChunkStreamTest, PiecesOfAnySizeGiveTheSpansOfTheWhole) {
  struct Case {
    const char* name;
    ChunkerOptions options;
    std::size_t size;
    std::vector<std::size_t> pieces;  // repeated until the data ends
  };
  const Case cases[] = {
      {"small chunks, one-byte pieces", {64, 256, 1024}, 20'000, {1}},
      {"small chunks, pieces of mixed sizes", {64, 256, 1024}, 200'000, {1, 7, 4096, 0, 333, 70'000}},
      {"pieces larger than the maximum", {1024, 4096, 16384}, 500'000, {100'000}},
      {"minimum above the maximum", {5000, 4096, 2048}, 60'000, {777}},
      {"no boundary test at all (avg 1)", {0, 1, 300}, 5'000, {13}},
      {"less than one chunk", {1024, 4096, 16384}, 900, {100}},
      {"nothing", {64, 256, 1024}, 0, {10}},
  };
  for (const auto& c : cases) {
    const std::vector<std::byte> data = RandomBytes(c.size, static_cast<unsigned>(c.size));
    std::vector<ChunkSpan> spans;
    std::vector<std::byte> emitted;
    ChunkStream stream(c.options, [&](const ChunkSpan& span, std::span<const std::byte> bytes) {
      spans.push_back(span);
      emitted.insert(emitted.end(), bytes.begin(), bytes.end());
    });
    // Every other case makes room up front (emitted bytes are then dropped
    // before a write rather than when they fill half the buffer); the spans
    // must not depend on it.
    if ((&c - cases) % 2 == 1) stream.Reserve(*std::max_element(c.pieces.begin(), c.pieces.end()));
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(c.pieces[i % c.pieces.size()], data.size() - at);
      stream.Write(std::span(data).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(data.size())) << c.name;
    stream.Finish();
    EXPECT_EQ(spans, Chunker::Split(data, c.options)) << c.name;
    EXPECT_EQ(emitted, data) << c.name;

    // Restarted, the stream is a new one from offset 0.
    spans.clear();
    emitted.clear();
    stream.Restart();
    stream.Write(data);
    stream.Finish();
    EXPECT_EQ(spans, Chunker::Split(data, c.options)) << c.name << ", restarted";
    EXPECT_EQ(emitted, data) << c.name << ", restarted";
  }
}

}  // namespace
}  // namespace TolvarExpress::Chunking
