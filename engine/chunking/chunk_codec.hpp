#pragma once
// The stored form of a chunk on a content host: one flag byte, then either the
// plaintext unchanged (flag 0) or one gzip stream of it (flag 1), whichever is
// strictly smaller. The gzip stream is a single member at the default level,
// whose decompression is the whole plaintext: readers that inflate one member
// to its end rely on that. A chunk is named and verified by the SHA-256 of
// its plaintext, never of this stored form; decoding checks no hash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace TolvarExpress::Chunking {

class ChunkCodec {
 public:
  static constexpr std::byte RawFlag{0};
  static constexpr std::byte GzipFlag{1};

  // Opening of the error for an unknown flag; the flag's decimal value follows.
  static constexpr std::string_view BadChunkFlagMessage = "Unrecognised stored chunk flag: ";
  // Opening of the error for a payload that inflates beyond the caller's limit;
  // the limit in bytes follows.
  static constexpr std::string_view PlaintextTooLongMessage = "Stored chunk inflates beyond its limit of bytes: ";

  // Plaintext bytes per block. The single gzip member is made of blocks of
  // raw deflate, each compressed on its own and ended on a byte boundary (by
  // an empty stored block; the last one finishes the stream), so the blocks
  // of one chunk can be compressed on several threads at once and joined
  // under one header and trailer. The stream depends on the plaintext alone,
  // never on the threads: a republished chunk comes out byte for byte the
  // same. Each block costs 4 or 5 bytes of marker and starts the
  // compressor's window afresh, about 0.15 % of the stream in all.
  static constexpr std::size_t BlockSize = std::size_t{1} << 20;

  // A new stored object; never longer than the plaintext plus one byte.
  static std::vector<std::byte> Encode(std::span<const std::byte> plaintext);
  // The same stored object in stored, whose capacity is reused (encoding
  // many chunks through one buffer reallocates it only for a larger chunk).
  static void EncodeInto(std::span<const std::byte> plaintext, std::vector<std::byte>& stored);

  // The same stored object made in one buffer that the caller provides and
  // fills with the plaintext (at offset 1): the rest of the buffer is room for
  // the gzip header and each block's deflate, so nothing is copied or
  // allocated, and only the bytes written are touched. The blocks are
  // compressed one by one, in any order and on any threads; once all are,
  // Finish answers the stored object as a part of the buffer (the raw form
  // begins at offset 0, the gzip form follows the plaintext).
  class InBuffer {
   public:
    explicit InBuffer(std::size_t plaintext_size);

    // What compressing one block gives: its deflate's length and its
    // plaintext's CRC-32.
    struct Block {
      std::size_t Length = 0;
      std::uint32_t Crc = 0;
    };

    // The bytes the buffer needs: the plaintext, two flag bytes and the room.
    std::size_t Size() const noexcept { return size_; }
    std::size_t Blocks() const noexcept { return blocks_; }
    std::span<std::byte> Plaintext(std::span<std::byte> buffer) const;
    // Compresses block i of the plaintext in buffer into its room.
    Block CompressBlock(std::span<std::byte> buffer, std::size_t i) const;
    // The stored object, given every block's result in block order.
    std::span<const std::byte> Finish(std::span<std::byte> buffer, std::span<const Block> blocks) const;

   private:
    std::span<std::byte> Checked(std::span<std::byte> buffer) const;
    std::size_t RoomOffset(std::size_t block) const noexcept;

    std::size_t plaintext_size_;
    std::size_t blocks_;
    std::size_t block_room_;  // for a whole block; the last one may need less
    std::size_t size_;
  };

  // The plaintext of a stored object. Any valid gzip stream is accepted
  // (whatever header fields its writer set; several members one after the
  // other, as objects stored before the single member was the rule hold).
  // An empty object is an empty plaintext.
  // - unknown flag: Abstractions::TolvarException (BadChunkFlagMessage + flag)
  // - broken, truncated or trailing-garbage gzip: Core::InvalidDataException
  // - max_plaintext given and the plaintext would be longer:
  //   Core::InvalidDataException (PlaintextTooLongMessage + limit); no more
  //   than max_plaintext bytes of output are ever allocated, so a small object
  //   that inflates enormously is safe to decode when the caller knows the
  //   chunk's size.
  static std::vector<std::byte> Decode(std::span<const std::byte> stored,
                                       std::optional<std::size_t> max_plaintext = std::nullopt);
};

}  // namespace TolvarExpress::Chunking
