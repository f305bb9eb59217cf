#include "engine/chunking/chunk_codec.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"

// Chunks and their members are whole buffers in memory, so a whole-buffer
// codec fits: libdeflate compresses about 1.8x and decompresses about 2.2x
// faster than zlib at the same level, and writes standard gzip (RFC 1952)
// that any reader accepts.

namespace TolvarExpress::Chunking {
namespace {

constexpr int kDefaultLevel = 6;
// Deflate cannot expand data by more than about 1032 : 1, so a length field
// promising more is a lie and must not size an allocation.
constexpr std::size_t kMaxRatio = 1032;
constexpr std::size_t kMinOutput = 64 * 1024;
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
  std::vector<std::size_t> lengths(layout.Members());
  for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] = layout.CompressMember(stored, i);
  const auto result = layout.Finish(stored, lengths);
  const auto offset = static_cast<std::size_t>(result.data() - stored.data());
  if (offset != 0)  // (a raw stored form starts at the front already)
    std::copy(stored.begin() + static_cast<std::ptrdiff_t>(offset),
              stored.begin() + static_cast<std::ptrdiff_t>(offset + result.size()), stored.begin());
  stored.resize(result.size());
}

ChunkCodec::InBuffer::InBuffer(std::size_t plaintext_size)
    : plaintext_size_(plaintext_size),
      members_((plaintext_size + MemberSize - 1) / MemberSize),
      // Room for what a compressor can make of a whole member at worst, so
      // that it never gives up short of room (the bound of any compressor:
      // none need be made for it here).
      member_room_(libdeflate_gzip_compress_bound(nullptr, MemberSize)) {
  const std::size_t last = plaintext_size - (members_ == 0 ? 0 : (members_ - 1) * MemberSize);
  size_ = RoomOffset(members_ == 0 ? 0 : members_ - 1) +
          (members_ == 0 ? 0 : libdeflate_gzip_compress_bound(nullptr, last));
}

std::span<std::byte> ChunkCodec::InBuffer::Checked(std::span<std::byte> buffer) const {
  if (buffer.size() < size_) throw Core::ArgumentOutOfRangeException("The buffer is too small to encode the chunk in.");
  return buffer;
}

std::span<std::byte> ChunkCodec::InBuffer::Plaintext(std::span<std::byte> buffer) const {
  return Checked(buffer).subspan(1, plaintext_size_);
}

std::size_t ChunkCodec::InBuffer::CompressMember(std::span<std::byte> buffer, std::size_t i) const {
  if (i >= members_) throw Core::ArgumentOutOfRangeException("The chunk has no member of that number.");
  const auto plaintext = Plaintext(buffer).subspan(i * MemberSize);
  const auto input = plaintext.first(std::min(plaintext.size(), MemberSize));
  const auto room = buffer.first(size_).subspan(RoomOffset(i)).first(std::min(member_room_, size_ - RoomOffset(i)));
  const std::size_t length =
      libdeflate_gzip_compress(&Compressor(), input.data(), input.size(), room.data(), room.size());
  if (length == 0) throw Core::InvalidOperationException("The compressor ran out of the room its own bound gave.");
  return length;
}

std::span<const std::byte> ChunkCodec::InBuffer::Finish(std::span<std::byte> buffer,
                                                        std::span<const std::size_t> lengths) const {
  Checked(buffer);
  if (lengths.size() != members_) throw Core::ArgumentException("One length per member is needed.");
  std::size_t total = 0;
  for (std::size_t length : lengths) total += length;
  // Gzip only pays when the flag byte plus the stream is strictly shorter
  // than the plaintext.
  if (members_ == 0 || total + 1 >= plaintext_size_) {
    buffer[0] = RawFlag;  // the plaintext follows it already
    return buffer.first(plaintext_size_ + 1);
  }
  // The members close up behind the flag that follows the plaintext; each
  // moves towards the front, so none overwrites one still to move.
  const std::size_t start = plaintext_size_ + 1;
  buffer[start] = GzipFlag;
  std::size_t end = start + 1;
  for (std::size_t i = 0; i < members_; ++i) {
    std::memmove(buffer.data() + end, buffer.data() + RoomOffset(i), lengths[i]);
    end += lengths[i];
  }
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
