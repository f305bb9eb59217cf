/*
 * Exercises ChunkCodec from both ends: what Encode stores for a given plaintext, and what Decode
 * makes of stored objects, including ones the encoder did not produce. A stored object is one flag
 * byte followed by the raw plaintext or by gzip data. The helpers build inputs from fixed seeds
 * and make gzip independently of the codec, through zlib for decoding and libdeflate for expected
 * lengths. The encoding tests compare Encode, EncodeInto and the block-by-block InBuffer route,
 * then inflate the result with a separate reader before trusting Decode with it. The remaining
 * tests cover malformed payloads, unknown flags and the plaintext limit.
 */
#include "engine/chunking/chunk_codec.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "test-support/one_gzip_member.hpp"
#include "test-support/word_text.hpp"

namespace TolvarExpress::Chunking {
namespace {

using Bytes = std::vector<std::byte>;

Bytes Of(std::string_view text) {
  auto p = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(p, p + text.size());
}

// Keeps the low byte of each generator output. The sequence of mt19937_64 is fixed by the
// standard, so a seed gives the same bytes on each platform and a failing case can be repeated.
Bytes Random(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The payload goes in unchecked, which lets the decode tests build objects that Encode would not
// make. The braces in Bytes{flag} matter: they give a vector holding that one byte.
Bytes Stored(std::byte flag, const Bytes& payload) { return Concat({Bytes{flag}, payload}); }

// An empty string means the field is left out of the gzip header altogether, not written with
// length zero.
struct HeaderFields {
  std::string name;
  std::string comment;
  std::string extra;
  bool header_crc = false;
};

// gzip as zlib writes it, optionally with the header fields other tools set.
Bytes ZlibGzip(const Bytes& data, const HeaderFields& fields = {}) {
  z_stream z{};
  // Adding 16 to the window bits (15, a 32 KiB window) makes zlib write a gzip header and trailer
  // instead of its own wrapper.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // zlib keeps a pointer to this struct and reads it during deflate, so it and the strings it
  // points to must outlive that call.
  gz_header header{};
  header.os = 3;
  header.time = 1700000000;
  header.name = fields.name.empty() ? Z_NULL : reinterpret_cast<Bytef*>(const_cast<char*>(fields.name.c_str()));
  header.comment =
      fields.comment.empty() ? Z_NULL : reinterpret_cast<Bytef*>(const_cast<char*>(fields.comment.c_str()));
  // Unlike name and comment, which end at their zero byte, extra is measured by extra_len and may
  // contain zeros.
  header.extra = fields.extra.empty() ? Z_NULL : reinterpret_cast<Bytef*>(const_cast<char*>(fields.extra.data()));
  header.extra_len = static_cast<uInt>(fields.extra.size());
  header.hcrc = fields.header_crc ? 1 : 0;
  EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
  // The single deflate call below must finish the stream, so the output needs room for the worst
  // case. The 512 bytes are slack on top of zlib's own bound.
  Bytes out(deflateBound(&z, data.size()) + 512);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Length of the gzip stream the encoder's library makes of data: what a
// plaintext of one block is stored as.
std::size_t GzipLength(const Bytes& data) {
  // The expected lengths in the tests hold only while this level matches the one the encoder uses.
  auto* c = libdeflate_alloc_compressor(6);
  Bytes out(libdeflate_gzip_compress_bound(c, data.size()));
  std::size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  return n;
}

Bytes Words(std::size_t n, std::uint64_t seed) { return Of(TolvarTest::WordText(n, seed)); }

// Runs each plaintext through three encoding routes that must agree byte for byte, then checks the
// chosen flag, the size and the way back.
TEST(ChunkCodecTest, EncodeTable) {
  struct Case {
    const char* what;
    Bytes plaintext;
    std::byte flag;
  };
  const Case cases[] = {
      {"empty", {}, ChunkCodec::RawFlag},
      {"one byte", Bytes{std::byte{7}}, ChunkCodec::RawFlag},
      {"1000 random bytes", Random(1000, 1), ChunkCodec::RawFlag},
      {"1000 zeros", Bytes(1000), ChunkCodec::GzipFlag},
      {"4 MiB text", Of(std::string(4 << 20, 'x')), ChunkCodec::GzipFlag},
      {"1000 random bytes after the larger ones", Random(1000, 2), ChunkCodec::RawFlag},
      {"3 MiB random", Random(3 << 20, 3), ChunkCodec::RawFlag},
      {"words over several blocks", Words(3 * ChunkCodec::BlockSize + 12345, 6), ChunkCodec::GzipFlag},
      {"words of exactly one block", Words(ChunkCodec::BlockSize, 7), ChunkCodec::GzipFlag},
      {"words of one block and one byte", Words(ChunkCodec::BlockSize + 1, 8), ChunkCodec::GzipFlag},
      // The blocks are weighed together: the stream as a whole must be shorter.
      {"a random block, then zeros", Concat({Random(ChunkCodec::BlockSize, 4), Bytes(2 << 20)}),
       ChunkCodec::GzipFlag},
      {"a random block, then a short compressible one", Concat({Random(ChunkCodec::BlockSize, 5), Bytes(60)}),
       ChunkCodec::RawFlag},
  };
  // One buffer for every case: what an earlier, larger encoding left in it must not show.
  Bytes reused;
  // Filled with 0xAA and shared by the cases, so a layout that counted on zeroed or fresh memory
  // would give a different object.
  Bytes in_buffer(ChunkCodec::InBuffer(4 << 20).Size(), std::byte{0xAA});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stored = ChunkCodec::Encode(c.plaintext);
    ChunkCodec::EncodeInto(c.plaintext, reused);
    EXPECT_EQ(reused, stored);

    // Made in a buffer, blocks compressed in any order: the same object.
    const ChunkCodec::InBuffer layout(c.plaintext.size());
    std::ranges::copy(c.plaintext, layout.Plaintext(in_buffer).begin());
    std::vector<ChunkCodec::InBuffer::Block> blocks(layout.Blocks());
    // Counts down from the last block to block 0, showing that no block needs its predecessor's
    // result. The test before the decrement keeps the unsigned index from wrapping, also when
    // there are no blocks.
    for (std::size_t i = blocks.size(); i-- > 0;) blocks[i] = layout.CompressBlock(in_buffer, i);
    auto made = layout.Finish(in_buffer, blocks);
    EXPECT_EQ(Bytes(made.begin(), made.end()), stored);

    // Stops here on an empty result, since the next check reads the first byte.
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0], c.flag);
    // The worst case is a raw object: the plaintext plus its flag byte.
    EXPECT_LE(stored.size(), c.plaintext.size() + 1);
    if (c.flag == ChunkCodec::RawFlag) {
      EXPECT_EQ(stored, Stored(ChunkCodec::RawFlag, c.plaintext));
    } else {
      EXPECT_LT(stored.size(), c.plaintext.size());
      // One member, whatever the number of blocks, and hardly longer than
      // compressing the whole at once.
      auto inflated = TolvarTest::InflateOneGzipMember(std::span(stored).subspan(1), c.plaintext.size());
      EXPECT_EQ(inflated.Problem, "");
      EXPECT_EQ(inflated.Plaintext, c.plaintext);
      // Allows the flag byte, 0.2 percent over compressing the whole at once, and 16 bytes per
      // block. With a whole-stream length of 10000 and 3 blocks the ceiling is 1 + 10020 + 48 =
      // 10069.
      EXPECT_LE(stored.size(), 1 + GzipLength(c.plaintext) * 1002 / 1000 + 16 * layout.Blocks());
    }
    EXPECT_EQ(ChunkCodec::Decode(stored), c.plaintext);
    EXPECT_EQ(ChunkCodec::Decode(stored, c.plaintext.size()), c.plaintext);
  }

  const ChunkCodec::InBuffer layout(100);
  // One byte less than the layout asks for; both steps must refuse it rather than write past its
  // end.
  Bytes short_buffer(layout.Size() - 1);
  EXPECT_THROW(layout.CompressBlock(short_buffer, 0), Core::ArgumentOutOfRangeException);
  EXPECT_THROW(layout.Finish(short_buffer, std::vector<ChunkCodec::InBuffer::Block>(1)),
               Core::ArgumentOutOfRangeException);
}

// Each block but the last is made to go on after its deflate ends, wherever
// in a byte that end falls: text and noise of many lengths and seeds move
// it, and every join must inflate as one member.
TEST(ChunkCodecTest, EveryJoinOfBlocksInflatesAsOneMember) {
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    SCOPED_TRACE(seed);
    // The text and noise together are BlockSize - 1000 + 98 * seed bytes. For seed 10 that is 20
    // short of a block, so the first block ends in the second text; from seed 11 on (78 past it)
    // the block ends inside the noise.
    auto plaintext = Concat({Words(ChunkCodec::BlockSize - 4000 + seed * 97, seed), Random(3000 + seed, seed),
                             Words(ChunkCodec::BlockSize / 2, seed + 100)});
    auto stored = ChunkCodec::Encode(plaintext);
    ASSERT_EQ(stored[0], ChunkCodec::GzipFlag);
    auto inflated = TolvarTest::InflateOneGzipMember(std::span(stored).subspan(1), plaintext.size());
    EXPECT_EQ(inflated.Problem, "");
    EXPECT_EQ(inflated.Plaintext, plaintext);
  }
}

TEST(ChunkCodecTest, GzipOnlyWhenStrictlyShorter) {
  // Random head, zero tail: each extra zero adds a byte of plaintext but
  // (almost) nothing to the gzip stream, so the difference walks through
  // every value and both sides of the boundary can be found.
  auto head = Random(200, 5);
  bool saw_equal = false, saw_shorter = false;
  // The plaintext stays below 400 bytes, and the loop ends early once both sides of the boundary
  // have been met.
  for (std::size_t zeros = 0; zeros < 200 && !(saw_equal && saw_shorter); ++zeros) {
    auto plaintext = Concat({head, Bytes(zeros)});
    auto g = GzipLength(plaintext);
    auto stored = ChunkCodec::Encode(plaintext);
    if (g + 1 == plaintext.size()) {
      saw_equal = true;  // one byte shorter than the plaintext: no saving, stays raw
      EXPECT_EQ(stored, Stored(ChunkCodec::RawFlag, plaintext));
    } else if (g + 2 == plaintext.size()) {
      // With 230 bytes of plaintext and a gzip length of 228, flag and gzip take 229 bytes, one
      // fewer than the plaintext, so gzip wins.
      saw_shorter = true;
      EXPECT_EQ(stored[0], ChunkCodec::GzipFlag);
      EXPECT_EQ(stored.size(), plaintext.size() - 1);
    }
    EXPECT_EQ(ChunkCodec::Decode(stored), plaintext);
  }
  // Without these two checks the test would pass even if no length had landed on the boundary.
  EXPECT_TRUE(saw_equal);
  EXPECT_TRUE(saw_shorter);
}

TEST(ChunkCodecTest, DecodeTable) {
  const Bytes hello = Of("hello, ");
  const Bytes world = Of("world");
  struct Case {
    const char* what;
    Bytes stored;
    Bytes plaintext;
  };
  // The extra field is one well-formed subfield: the id AB, the length 2 in little-endian order,
  // then xy. Its explicit length of 6 keeps the zero byte from ending the string.
  const Case cases[] = {
      {"zero-length object", {}, {}},
      {"single raw flag", Bytes{ChunkCodec::RawFlag}, {}},
      {"raw", Stored(ChunkCodec::RawFlag, hello), hello},
      {"plain zlib gzip", Stored(ChunkCodec::GzipFlag, ZlibGzip(hello)), hello},
      {"name, comment, extra and header CRC",
       Stored(ChunkCodec::GzipFlag, ZlibGzip(hello, {"chunk.bin", "made elsewhere", std::string("AB\x02\0xy", 6), true})),
       hello},
      {"concatenated members", Stored(ChunkCodec::GzipFlag, Concat({ZlibGzip(hello), ZlibGzip(world)})),
       Concat({hello, world})},
      {"empty member between",
       Stored(ChunkCodec::GzipFlag, Concat({ZlibGzip(hello), ZlibGzip({}), ZlibGzip(world)})),
       Concat({hello, world})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ChunkCodec::Decode(c.stored), c.plaintext);
  }
}

TEST(ChunkCodecTest, BrokenGzipIsInvalidData) {
  auto good = ZlibGzip(Bytes(5000, std::byte{'a'}));
  auto bad_crc = good;
  // A gzip member ends with four CRC bytes and four length bytes, so the sixth byte from the end
  // lies in the CRC. The data and the recorded length stay right, leaving the checksum as the sole
  // sign of damage.
  bad_crc[bad_crc.size() - 6] ^= std::byte{1};
  // A bare gzip flag is an error here, although a bare raw flag decodes to nothing. The trailing
  // garbage follows a complete member, so a good start must not excuse what comes after it.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty payload", {}},
      {"garbage", Random(300, 9)},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"header only", Bytes(good.begin(), good.begin() + 10)},
      {"wrong CRC", bad_crc},
      {"trailing garbage", Concat({good, Of("junk after the member")})},
      {"zlib wrapper instead of gzip", Bytes{std::byte{0x78}, std::byte{0x9c}, std::byte{0x03}, std::byte{0x00},
                                             std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x01}}},
  };
  for (const auto& [what, payload] : cases) {
    EXPECT_THROW(ChunkCodec::Decode(Stored(ChunkCodec::GzipFlag, payload)), Core::InvalidDataException) << what;
  }
}

TEST(ChunkCodecTest, UnknownFlagIsAnEngineError) {
  // 255 also shows that the flag is reported as an unsigned number, not as -1.
  for (int flag : {2, 255}) {
    try {
      ChunkCodec::Decode(Stored(static_cast<std::byte>(flag), Of("x")));
      // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
      FAIL() << "no error for flag " << flag;
    } catch (const Abstractions::TolvarException& e) {
      EXPECT_EQ(e.Message(), std::string(ChunkCodec::BadChunkFlagMessage) + std::to_string(flag));
      EXPECT_EQ(e.InnerException(), nullptr);
    }
  }
}

TEST(ChunkCodecTest, LimitStopsABomb) {
  // 64 MiB of zeros in about 64 KiB: inflating it whole is what the limit prevents.
  const std::size_t huge = 64u << 20;
  auto bomb = Stored(ChunkCodec::GzipFlag, ZlibGzip(Bytes(huge)));
  // The object itself is shorter than the limit, so a refusal must come from the inflated length
  // and not from the stored one.
  ASSERT_LT(bomb.size(), 1u << 20);
  try {
    ChunkCodec::Decode(bomb, 1u << 20);
    FAIL() << "the bomb was inflated";
  } catch (const Core::InvalidDataException& e) {
    EXPECT_EQ(e.Message(), std::string(ChunkCodec::PlaintextTooLongMessage) + std::to_string(1u << 20));
  }

  // Exactly at the limit passes, one byte under it fails; raw objects too.
  auto plaintext = Bytes(70000, std::byte{'z'});
  // The third object splits the 70000 bytes over two members. The first, 69000 long, fits under
  // the lower limit of 69999, so the refusal there depends on counting the members together.
  for (const auto& stored : {ChunkCodec::Encode(plaintext), Stored(ChunkCodec::RawFlag, plaintext),
                             Stored(ChunkCodec::GzipFlag, Concat({ZlibGzip(Bytes(69000, std::byte{'z'})),
                                                                  ZlibGzip(Bytes(1000, std::byte{'z'}))}))}) {
    EXPECT_EQ(ChunkCodec::Decode(stored, plaintext.size()), plaintext);
    EXPECT_THROW(ChunkCodec::Decode(stored, plaintext.size() - 1), Core::InvalidDataException);
  }
  // A limit of 0 still admits a plaintext of 0 bytes, although the gzip stream itself is not
  // empty.
  EXPECT_EQ(ChunkCodec::Decode(Stored(ChunkCodec::GzipFlag, ZlibGzip({})), 0), Bytes{});
}

TEST(ChunkCodecTest, RoundTrips) {
  std::mt19937_64 rng(17);
  for (std::size_t n : {0u, 1u, 2u, 3u, 17u, 4096u, 100000u, 3u << 20}) {
    Bytes mixed(n);
    // In each run of 97 bytes the first 60 follow a period of seven and the other 37 are random,
    // so compressible and incompressible stretches alternate within one plaintext.
    for (std::size_t i = 0; i < n; ++i) mixed[i] = static_cast<std::byte>(i % 97 < 60 ? i % 7 : rng());
    for (const auto& x : {mixed, Random(n, n), Bytes(n)}) {
      ASSERT_EQ(ChunkCodec::Decode(ChunkCodec::Encode(x)), x) << n;
      // The second round passes the exact plaintext length as the limit, which must not change the
      // result, even for n = 0.
      ASSERT_EQ(ChunkCodec::Decode(ChunkCodec::Encode(x), n), x) << n;
    }
  }
}

}  // namespace
}  // namespace TolvarExpress::Chunking
