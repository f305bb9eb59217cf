#include "engine/chunking/chunk_codec.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"

// Chunks and their blocks are whole buffers in memory, so a whole-buffer
// codec fits: libdeflate compresses about 1.5x and decompresses about 2.2x
// faster than zlib at the same level. Its raw deflate always finishes the
// stream, though: zlib's inflater, stopping at each deflate block, finds the
// last block of a piece so that the piece can be made to go on.

namespace TolvarExpress::Chunking {
namespace {

constexpr int kDefaultLevel = 6;
// Deflate cannot expand data by more than about 1032 : 1, so a length field
// promising more is a lie and must not size an allocation.
constexpr std::size_t kMaxRatio = 1032;
constexpr std::size_t kMinOutput = 64 * 1024;
constexpr std::size_t kGzipMinMember = 18;  // 10-byte header, empty body, 8-byte trailer
constexpr std::size_t kGzipHeaderSize = 10;
constexpr std::size_t kGzipTrailerSize = 8;
// A gzip header of no name, time or comment; extra flags 0, as at the
// default level; made on a Unix system.
constexpr std::byte kGzipHeader[kGzipHeaderSize] = {
    std::byte{0x1f}, std::byte{0x8b}, std::byte{8}, std::byte{0}, std::byte{0},
    std::byte{0},    std::byte{0},    std::byte{0}, std::byte{0}, std::byte{3}};
// What ends a block that does not finish the stream: an empty stored block,
// at most one byte of header and padding, then its length and the length's
// complement.
constexpr std::size_t kSyncMarkerRoom = 5;

std::size_t DeflateBound(std::size_t n) { return libdeflate_deflate_compress_bound(nullptr, n); }
// The room for a block of n bytes: the most it compresses to, and the marker.
std::size_t BlockRoom(std::size_t n) { return DeflateBound(n) + kSyncMarkerRoom; }

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread: a compressor holds several hundred KiB of tables, and
// neither kind may be shared between threads.
libdeflate_compressor& Compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(
      libdeflate_alloc_compressor(kDefaultLevel));
  if (!c) throw std::bad_alloc();
  return *c;
}

// Where in a whole raw deflate stream its last block's header begins and
// where the stream ends, in bits: zlib inflates it one deflate block at a
// time and tells each boundary's bit. One per thread.
class LastBlockFinder {
 public:
  struct Bits {
    std::size_t LastHeader = 0;
    std::size_t End = 0;
  };

  LastBlockFinder() {
    if (inflateInit2(&z_, -15) != Z_OK) throw std::bad_alloc();
  }
  LastBlockFinder(const LastBlockFinder&) = delete;
  LastBlockFinder& operator=(const LastBlockFinder&) = delete;
  ~LastBlockFinder() { inflateEnd(&z_); }

  Bits Find(std::span<const std::byte> deflate) {
    if (inflateReset(&z_) != Z_OK) throw Core::InvalidOperationException("The inflater could not be reset.");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(deflate.data()));
    z_.avail_in = static_cast<uInt>(deflate.size());
    Bits bits;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(scratch_.data());
      z_.avail_out = static_cast<uInt>(scratch_.size());
      const int rc = inflate(&z_, Z_BLOCK);
      if (rc != Z_OK) throw Core::InvalidOperationException("The compressor's own stream does not inflate.");
      // 128: stopped at the end of a block (64: of the last one, which it
      // stops at too, before skipping the padding after it). The low three
      // bits: those of the last byte taken that are not used yet.
      if ((z_.data_type & 128) == 0) continue;
      const std::size_t at = (deflate.size() - z_.avail_in) * 8 - static_cast<std::size_t>(z_.data_type & 7);
      if ((z_.data_type & 64) != 0) {
        bits.End = at;
        return bits;
      }
      bits.LastHeader = at;
    }
  }

 private:
  z_stream z_{};
  std::vector<std::byte> scratch_ = std::vector<std::byte>(64 * 1024);  // output seen only by the inflater
};

LastBlockFinder& Finder() {
  thread_local LastBlockFinder finder;
  return finder;
}

// Makes the whole raw deflate stream of length bytes at the front of room go
// on: its last block is no longer marked last, and an empty stored block
// after it ends the piece on a byte boundary, where the next piece's deflate
// follows. Answers the new length.
std::size_t MakeGoOn(std::span<std::byte> room, std::size_t length) {
  const auto bits = Finder().Find(room.first(length));
  if ((bits.End + 7) / 8 != length)
    throw Core::InvalidOperationException("The compressor's stream does not end where it said.");
  room[bits.LastHeader / 8] &= ~std::byte(1u << (bits.LastHeader % 8));
  std::size_t end = bits.End / 8;
  const std::size_t used = bits.End % 8;  // bits of the stream in its last byte
  if (used != 0) room[end++] &= std::byte((1u << used) - 1);
  // The stored block's three header bits (not last, stored) are zeros: in
  // what is left of the last byte, or in one byte more.
  if (used == 0 || 8 - used < 3) room[end++] = std::byte{0};
  for (std::byte b : {std::byte{0}, std::byte{0}, std::byte{0xff}, std::byte{0xff}}) room[end++] = b;
  return end;
}

void PutLittleEndian(std::span<std::byte> out, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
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
  // A caller that knows the chunk's size gives it as the limit: one buffer
  // of that size then holds every member, however many there are.
  std::vector<std::byte> out(max_plaintext ? cap : OutputHint(gzip, cap));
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
  const InBuffer layout(plaintext.size());
  // A buffer too small is let go before a larger one is taken: its bytes
  // need no copying, and the two are never held at once.
  if (stored.capacity() < layout.Size()) std::vector<std::byte>().swap(stored);
  stored.resize(layout.Size());
  std::ranges::copy(plaintext, layout.Plaintext(stored).begin());
  std::vector<InBuffer::Block> blocks(layout.Blocks());
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = layout.CompressBlock(stored, i);
  const auto result = layout.Finish(stored, blocks);
  const auto offset = static_cast<std::size_t>(result.data() - stored.data());
  if (offset != 0)  // (a raw stored form starts at the front already)
    std::copy(stored.begin() + static_cast<std::ptrdiff_t>(offset),
              stored.begin() + static_cast<std::ptrdiff_t>(offset + result.size()), stored.begin());
  stored.resize(result.size());
}

ChunkCodec::InBuffer::InBuffer(std::size_t plaintext_size)
    : plaintext_size_(plaintext_size),
      blocks_((plaintext_size + BlockSize - 1) / BlockSize),
      block_room_(BlockRoom(BlockSize)) {
  const std::size_t last = plaintext_size - (blocks_ == 0 ? 0 : (blocks_ - 1) * BlockSize);
  size_ = blocks_ == 0 ? plaintext_size_ + 2 : RoomOffset(blocks_ - 1) + BlockRoom(last) + kGzipTrailerSize;
}

// The gzip form begins with its flag right behind the plaintext, then the
// header; the blocks' rooms follow.
std::size_t ChunkCodec::InBuffer::RoomOffset(std::size_t block) const noexcept {
  return plaintext_size_ + 2 + kGzipHeaderSize + block * block_room_;
}

std::span<std::byte> ChunkCodec::InBuffer::Checked(std::span<std::byte> buffer) const {
  if (buffer.size() < size_) throw Core::ArgumentOutOfRangeException("The buffer is too small to encode the chunk in.");
  return buffer;
}

std::span<std::byte> ChunkCodec::InBuffer::Plaintext(std::span<std::byte> buffer) const {
  return Checked(buffer).subspan(1, plaintext_size_);
}

ChunkCodec::InBuffer::Block ChunkCodec::InBuffer::CompressBlock(std::span<std::byte> buffer,
                                                                std::size_t i) const {
  if (i >= blocks_) throw Core::ArgumentOutOfRangeException("The chunk has no block of that number.");
  const auto plaintext = Plaintext(buffer);
  const std::size_t begin = i * BlockSize;
  const auto input = plaintext.subspan(begin, std::min(plaintext.size() - begin, BlockSize));
  const auto room = buffer.first(size_).subspan(RoomOffset(i)).first(BlockRoom(input.size()));
  Block block;
  block.Length = libdeflate_deflate_compress(&Compressor(), input.data(), input.size(), room.data(),
                                             DeflateBound(input.size()));
  if (block.Length == 0)
    throw Core::InvalidOperationException("The compressor ran out of the room its own bound gave.");
  if (i + 1 != blocks_) block.Length = MakeGoOn(room, block.Length);
  block.Crc = libdeflate_crc32(0, input.data(), input.size());
  return block;
}

std::span<const std::byte> ChunkCodec::InBuffer::Finish(std::span<std::byte> buffer,
                                                        std::span<const Block> blocks) const {
  Checked(buffer);
  if (blocks.size() != blocks_) throw Core::ArgumentException("One result per block is needed.");
  std::size_t total = kGzipHeaderSize + kGzipTrailerSize;
  for (const Block& block : blocks) total += block.Length;
  // Gzip only pays when the flag byte plus the stream is strictly shorter
  // than the plaintext.
  if (blocks_ == 0 || total + 1 >= plaintext_size_) {
    buffer[0] = RawFlag;  // the plaintext follows it already
    return buffer.first(plaintext_size_ + 1);
  }
  // The blocks close up behind the header; each moves towards the front, so
  // none overwrites one still to move. The trailer's CRC-32 is the whole
  // plaintext's, joined from the blocks'.
  const std::size_t start = plaintext_size_ + 1;
  buffer[start] = GzipFlag;
  std::ranges::copy(kGzipHeader, buffer.begin() + static_cast<std::ptrdiff_t>(start + 1));
  std::size_t end = start + 1 + kGzipHeaderSize;
  uLong crc = 0;
  for (std::size_t i = 0; i < blocks_; ++i) {
    std::memmove(buffer.data() + end, buffer.data() + RoomOffset(i), blocks[i].Length);
    end += blocks[i].Length;
    const std::size_t length = std::min(plaintext_size_ - i * BlockSize, BlockSize);
    crc = i == 0 ? blocks[i].Crc : crc32_combine(crc, blocks[i].Crc, static_cast<z_off_t>(length));
  }
  PutLittleEndian(buffer.subspan(end, 4), static_cast<std::uint32_t>(crc));
  PutLittleEndian(buffer.subspan(end + 4, 4), static_cast<std::uint32_t>(plaintext_size_));  // modulo 2^32
  end += kGzipTrailerSize;
  return buffer.subspan(start, end - start);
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
