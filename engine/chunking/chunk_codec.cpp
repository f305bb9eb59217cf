#include "engine/chunking/chunk_codec.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"

// Chunks are whole buffers in memory, so a whole-buffer codec fits: libdeflate
// compresses about 1.8x and decompresses about 2.2x faster than zlib at the
// same level, and writes standard gzip (RFC 1952) that any reader accepts.

namespace TolvarExpress::Chunking {
namespace {

constexpr int kDefaultLevel = 6;
// Deflate cannot expand data by more than about 1032 : 1, so a length field
// promising more is a lie and must not size an allocation.
constexpr std::size_t kMaxRatio = 1032;
constexpr std::size_t kMinOutput = 64 * 1024;
// The compressor fails unless its buffer exceeds its output by 9 bytes or more.
constexpr std::size_t kCompressorSlack = 16;
constexpr std::size_t kGzipMinMember = 18;  // 10-byte header, empty body, 8-byte trailer

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread: a compressor holds several hundred KiB of tables, and
// neither kind may be shared between threads.
libdeflate_compressor& Compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kDefaultLevel));
  if (!c) throw std::bad_alloc();
  return *c;
}

libdeflate_decompressor& Decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  return *d;
}

Core::InvalidDataException NotGzip(std::string_view why) {
  return Core::InvalidDataException(fmt::format("The stored chunk is not a valid gzip stream: {}.", why));
}

Core::InvalidDataException TooLong(std::size_t limit) {
  return Core::InvalidDataException(fmt::format("{}{}", ChunkCodec::PlaintextTooLongMessage, limit));
}

// First output size to try: the last member's length field when it is
// believable (exact for the usual single member), within the cap.
std::size_t OutputHint(std::span<const std::byte> gzip, std::size_t cap) {
  std::size_t hint = kMinOutput;
  if (gzip.size() >= kGzipMinMember) {
    auto t = gzip.last(4);
    std::uint32_t isize = std::to_integer<std::uint32_t>(t[0]) | std::to_integer<std::uint32_t>(t[1]) << 8 |
                          std::to_integer<std::uint32_t>(t[2]) << 16 | std::to_integer<std::uint32_t>(t[3]) << 24;
    if (isize / kMaxRatio <= gzip.size()) hint = std::max<std::size_t>(hint, isize);
  }
  return std::min(hint, cap);
}

std::vector<std::byte> Gunzip(std::span<const std::byte> gzip, std::optional<std::size_t> max_plaintext) {
  if (gzip.empty()) throw NotGzip("the payload is empty");
  // Without a limit the output still cannot outgrow the deflate ratio.
  const std::size_t ratio_cap = gzip.size() > (std::numeric_limits<std::size_t>::max() - kMinOutput) / kMaxRatio
                                    ? std::numeric_limits<std::size_t>::max()
                                    : gzip.size() * kMaxRatio + kMinOutput;
  const std::size_t cap = max_plaintext ? std::min(*max_plaintext, ratio_cap) : ratio_cap;

  libdeflate_decompressor& d = Decompressor();
  std::vector<std::byte> out(OutputHint(gzip, cap));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  // Member after member (`cat a.gz b.gz` is one valid gzip stream); whatever
  // follows a member must itself be a whole member.
  while (consumed < gzip.size()) {
    std::size_t member_in = 0;
    std::size_t member_out = 0;
    auto rc = libdeflate_gzip_decompress_ex(&d, gzip.data() + consumed, gzip.size() - consumed,
                                            out.data() + produced, out.size() - produced, &member_in, &member_out);
    if (rc == LIBDEFLATE_SUCCESS) {
      consumed += member_in;
      produced += member_out;
      continue;
    }
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) throw NotGzip("corrupt or truncated data");
    // The member needs more room than there is: grow and inflate it again.
    if (out.size() >= cap) {
      if (max_plaintext && cap == *max_plaintext) throw TooLong(*max_plaintext);
      throw NotGzip("it inflates beyond what deflate can encode");
    }
    out.resize(out.size() > cap / 2 ? cap : out.size() * 2);
  }
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

}  // namespace

std::vector<std::byte> ChunkCodec::Encode(std::span<const std::byte> plaintext) {
  std::vector<std::byte> stored;
  EncodeInto(plaintext, stored);
  if (stored[0] == GzipFlag) stored.shrink_to_fit();
  return stored;
}

void ChunkCodec::EncodeInto(std::span<const std::byte> plaintext, std::vector<std::byte>& stored) {
  const std::size_t room = plaintext.size() + 1 + kCompressorSlack;
  // A buffer too small is let go before a larger one is taken: its bytes
  // need no copying, and the two are never held at once.
  if (stored.capacity() < room) std::vector<std::byte>().swap(stored);
  stored.resize(room);
  // Gzip only pays when the flag byte plus the stream is strictly shorter than
  // the plaintext. The compressor gives up (returns 0) when it runs out of
  // room, but it also wants a few bytes of slack beyond its output, so it gets
  // more room than the largest stream that would still be chosen.
  std::size_t length = libdeflate_gzip_compress(&Compressor(), plaintext.data(), plaintext.size(),
                                                stored.data() + 1, stored.size() - 1);
  if (length != 0 && length + 1 < plaintext.size()) {
    stored[0] = GzipFlag;
    stored.resize(length + 1);
    return;
  }
  stored.resize(plaintext.size() + 1);
  stored[0] = RawFlag;
  std::copy(plaintext.begin(), plaintext.end(), stored.begin() + 1);
}

std::vector<std::byte> ChunkCodec::Decode(std::span<const std::byte> stored, std::optional<std::size_t> max_plaintext) {
  if (stored.empty()) return {};
  auto payload = stored.subspan(1);
  switch (stored[0]) {
    case RawFlag:
      if (max_plaintext && payload.size() > *max_plaintext) throw TooLong(*max_plaintext);
      return {payload.begin(), payload.end()};
    case GzipFlag:
      return Gunzip(payload, max_plaintext);
    default:
      throw Abstractions::TolvarException(fmt::format("{}{}", BadChunkFlagMessage, std::to_integer<int>(stored[0])));
  }
}

}  // namespace TolvarExpress::Chunking
