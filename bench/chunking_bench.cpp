// Chunking throughput: boundary search alone, Split (search + SHA-256 of
// every chunk) and bare SHA-256 over the same 1 GiB buffer with the default
// options; and the stored-chunk codec on 10 MiB chunks, with zlib and
// libdeflate side by side at the same level (the codec uses libdeflate).

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/chunking/chunk_codec.hpp"
#include "engine/chunking/chunker.hpp"
#include "engine/crypto/sha256_hasher.hpp"

namespace {

using TolvarExpress::Chunking::Chunker;
using TolvarExpress::Chunking::ChunkerOptions;
using TolvarExpress::Chunking::ChunkCodec;
using TolvarExpress::Crypto::Sha256Hasher;
using Bytes = std::vector<std::byte>;

// A multiple of 8, which RandomGiB relies on because it fills the buffer in whole 8-byte words.
constexpr std::size_t kBig = std::size_t{1} << 30;
constexpr std::size_t kChunk = std::size_t{10} << 20;

// Built on the first call and kept until the process ends, so the returned reference stays valid.
// The benchmarks fetch it before their timing loop, which keeps the fill out of the measured time.
// The fixed seed gives the same bytes, and so the same cut points, on every run.
const Bytes& RandomGiB() {
  static const Bytes data = [] {
    Bytes out(kBig);
    std::uint64_t s = 2024;
    for (std::size_t i = 0; i < out.size(); i += 8) {
      // A SplitMix64 step: s only ever advances by the constant, and the mixing below works on the
      // copy z, so it never feeds back into the sequence.
      s += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      // The last write starts at 2^30 - 8 and ends exactly at the end of the buffer; a size that
      // is not a multiple of 8 would be overrun here.
      std::memcpy(out.data() + i, &z, 8);
    }
    return out;
  }();
  return data;
}

// Program-like content: words from a skewed vocabulary with binary words
// mixed in; compresses to about 43% with gzip at level 6.
const Bytes& MixedChunk() {
  static const Bytes data = [] {
    // The standard fixes this generator's output, and the draws below use plain arithmetic instead
    // of library distributions, whose results differ between implementations, so the content is
    // the same everywhere.
    std::mt19937_64 rng(5);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 4000; ++i) {
      std::string word;
      // The length is drawn once, in the loop's initializer: 2 to 10 letters.
      for (int k = 0, n = 2 + static_cast<int>(rng() % 9); k < n; ++k) word += static_cast<char>('a' + rng() % 26);
      vocabulary.push_back(word);
    }
    Bytes out;
    // The last pass starts at kChunk - 1 bytes at most and adds up to 10 letters, a separator and
    // 8 binary bytes, 19 in all, so the spare 64 avoid a reallocation.
    out.reserve(kChunk + 64);
    while (out.size() < kChunk) {
      // The top 53 bits divided by 2^53 give a value from 0 up to but excluding 1, which keeps the
      // index below within the 4000 words.
      double u = static_cast<double>(rng() >> 11) / 9007199254740992.0;
      // Cubing skews the choice to low indexes: u = 0.5 gives 500, so half of the draws come from
      // the first 500 words.
      for (char c : vocabulary[static_cast<std::size_t>(4000 * u * u * u)]) out.push_back(static_cast<std::byte>(c));
      out.push_back(static_cast<std::byte>(rng() % 12 == 0 ? '\n' : ' '));
      if (rng() % 50 == 0) {
        std::uint64_t v = rng();
        for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::byte>(v >> (8 * k)));
      }
    }
    out.resize(kChunk);
    return out;
  }();
  return data;
}

void BM_CutPointScan(benchmark::State& state) {
  const Bytes& data = RandomGiB();
  const auto& options = ChunkerOptions::Default();
  std::int64_t chunks = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the chunks of one pass and not the sum over all
    // iterations.
    chunks = 0;
    for (std::int64_t pos = 0; pos < static_cast<std::int64_t>(data.size()); ++chunks)
      pos += Chunker::CutPoint(data, pos, options);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_CutPointScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The cut rule in its plain form (one rolling value from each chunk's first
// byte, every offset from Min tested): the yardstick for the search above,
// which starts rolling 64 bytes before Min and runs four lanes at once.
int PlainCutPoint(const Bytes& data, std::int64_t start, const ChunkerOptions& o,
                  const Chunker::GearTable& gear) {
  const std::int64_t rem = static_cast<std::int64_t>(data.size()) - start;
  // A tail of at most Min bytes is one chunk and is never searched.
  if (rem <= o.Min()) return static_cast<int>(rem);
  const int b = o.Bits();
  // The strict mask has two more bits than the loose one, so a match is four times rarer before
  // the average size and likelier after it, which pulls lengths towards Avg. With Bits at 4 the
  // masks are 0x1F and 0x07. Masking the shift count keeps it below 64, where a shift would be
  // undefined.
  const std::uint64_t strict = (std::uint64_t{1} << ((b + 1) & 63)) - 1;
  const std::uint64_t loose = (std::uint64_t{1} << (static_cast<unsigned>(b - 1) & 63)) - 1;
  const std::int64_t limit = std::min<std::int64_t>(rem, o.Max());
  const std::int64_t normal = std::min<std::int64_t>(o.Avg(), limit);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data()) + start;
  std::uint64_t h = 0;
  for (std::int64_t i = 0; i < limit; ++i) {
    // Each step shifts older bytes one bit left, so after 64 steps a byte has left the value. The
    // value therefore depends on the last 64 bytes only, which is why a search may start rolling
    // that far before Min and still find the same cuts.
    h = (h << 1) + gear[p[i]];
    // The matching byte belongs to the chunk, so the shortest chunk cut by a match has Min + 1
    // bytes.
    if (i >= o.Min() && (h & (i < normal ? strict : loose)) == 0) return static_cast<int>(i + 1);
  }
  // Without a match the chunk ends at Max or at the end of the data, whichever comes first.
  return static_cast<int>(limit);
}

void BM_PlainCutPointScan(benchmark::State& state) {
  const Bytes& data = RandomGiB();
  const auto& options = ChunkerOptions::Default();
  // Built once outside the timed loop, so only the scan is measured.
  const auto gear = Chunker::BuildGearTable();
  for (auto _ : state) {
    std::int64_t chunks = 0;
    for (std::int64_t pos = 0; pos < static_cast<std::int64_t>(data.size()); ++chunks)
      pos += PlainCutPoint(data, pos, options, gear);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_PlainCutPointScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Split(benchmark::State& state) {
  const Bytes& data = RandomGiB();
  for (auto _ : state) {
    auto spans = Chunker::Split(data);
    benchmark::DoNotOptimize(spans.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Sha256(benchmark::State& state) {
  const Bytes& data = RandomGiB();
  for (auto _ : state) {
    auto hash = Sha256Hasher::HashHex(data);
    benchmark::DoNotOptimize(hash.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// --- whole-buffer gzip, zlib against libdeflate, default level 6 ---

Bytes ZlibGzip(const Bytes& in) {
  // Zero-initialised because zlib reads the allocator fields on init; null selects its own
  // allocator.
  z_stream z{};
  // 15 is the largest window (32 KiB), and adding 16 asks for a gzip wrapper instead of a zlib
  // one.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is taken after init. It leaves room for the
  // whole output, which lets a single Z_FINISH call complete.
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The size must be the exact plaintext length, since the result is not trimmed. Anything but a
// complete stream, including one that does not fit, gives an empty vector, which the callers'
// comparison with the original then rejects.
Bytes ZlibGunzip(const Bytes& in, std::size_t size) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  Bytes out(size);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) out.clear();
  return out;
}

Bytes LibdeflateGzip(const Bytes& in) {
  // Allocated and freed on each call, as the zlib variant sets up its stream each time, so both
  // timings include the setup.
  auto* c = libdeflate_alloc_compressor(6);
  Bytes out(libdeflate_gzip_compress_bound(c, in.size()));
  out.resize(libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

Bytes LibdeflateGunzip(const Bytes& in, std::size_t size) {
  auto* d = libdeflate_alloc_decompressor();
  Bytes out(size);
  std::size_t actual = 0;
  if (libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &actual) != LIBDEFLATE_SUCCESS)
    out.clear();
  libdeflate_free_decompressor(d);
  return out;
}

// The encoder is a template argument, so both libraries run through the same loop and checks. The
// ratio is stored size over plain size: 0.43 means 43%, and lower is better.
template <Bytes (*Encode)(const Bytes&)>
void BM_GzipEncode(benchmark::State& state) {
  const Bytes& data = MixedChunk();
  std::size_t stored = 0;
  for (auto _ : state) {
    auto out = Encode(data);
    stored = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Each writer's stream must be standard gzip: the other library reads it back.
  auto out = Encode(data);
  if (ZlibGunzip(out, data.size()) != data || LibdeflateGunzip(out, data.size()) != data)
    state.SkipWithError("output is not valid gzip");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(data.size());
}
BENCHMARK_TEMPLATE(BM_GzipEncode, ZlibGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_GzipEncode, LibdeflateGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

template <Bytes (*Decode)(const Bytes&, std::size_t)>
void BM_GzipDecode(benchmark::State& state) {
  const Bytes& data = MixedChunk();
  // Both decoders read the same zlib-made stream, so the results differ by decoder alone.
  const Bytes gzip = ZlibGzip(data);
  for (auto _ : state) {
    auto out = Decode(gzip, data.size());
    benchmark::DoNotOptimize(out.data());
  }
  if (Decode(gzip, data.size()) != data) state.SkipWithError("decoded bytes differ");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK_TEMPLATE(BM_GzipDecode, ZlibGunzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_GzipDecode, LibdeflateGunzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The codec itself: compressible and incompressible 10 MiB chunks.
const Bytes& ChunkOf(benchmark::State& state) {
  // Initialised on the first call whichever argument is asked for, so even the mixed case builds
  // the full 1 GiB buffer once, before timing starts.
  static const Bytes random(RandomGiB().begin(), RandomGiB().begin() + kChunk);
  return state.range(0) == 0 ? MixedChunk() : random;
}

void BM_ChunkCodecEncode(benchmark::State& state) {
  const Bytes& data = ChunkOf(state);
  for (auto _ : state) {
    auto stored = ChunkCodec::Encode(data);
    benchmark::DoNotOptimize(stored.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(state.range(0) == 0 ? "mixed" : "random");
}
BENCHMARK(BM_ChunkCodecEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkCodecDecode(benchmark::State& state) {
  const Bytes& data = ChunkOf(state);
  // Encoded once, ahead of the loop, so only decoding is timed. Decode also needs the plaintext
  // size, taken here from the original chunk.
  const Bytes stored = ChunkCodec::Encode(data);
  for (auto _ : state) {
    auto plaintext = ChunkCodec::Decode(stored, data.size());
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(state.range(0) == 0 ? "mixed" : "random");
}
BENCHMARK(BM_ChunkCodecDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Expands to main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
