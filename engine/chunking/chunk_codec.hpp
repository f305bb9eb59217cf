#pragma once
// The stored form of a chunk on a content host: one flag byte, then either the
// plaintext unchanged (flag 0) or one gzip stream of it (flag 1), whichever is
// strictly smaller. The gzip stream holds one member per MemberSize bytes of
// plaintext. A chunk is named and verified by the SHA-256 of its
// plaintext, never of this stored form; decoding checks no hash.

#include <cstddef>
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

  // Plaintext bytes per gzip member. A longer plaintext is compressed as
  // several members one after the other, which make one gzip stream that
  // every reader inflates member after member: the members of one chunk can
  // be compressed on several threads at once, each needing room only for
  // itself. Each member costs 18 bytes of framing and starts the compressor's
  // window afresh, about 0.15 % of the stream in all.
  static constexpr std::size_t MemberSize = std::size_t{1} << 20;

  // A new stored object; never longer than the plaintext plus one byte.
  static std::vector<std::byte> Encode(std::span<const std::byte> plaintext);
  // The same stored object in stored, whose capacity is reused (encoding
  // many chunks through one buffer reallocates it only for a larger chunk).
  static void EncodeInto(std::span<const std::byte> plaintext, std::vector<std::byte>& stored);

  // The same stored object made in one buffer that the caller provides and
  // fills with the plaintext (at offset 1): the rest of the buffer is room for
  // each member's stream, so nothing is copied or allocated, and only the
  // bytes written are touched. The members are compressed one by one, in any
  // order and on any threads; once all are, Finish answers the stored object
  // as a part of the buffer (the raw form begins at offset 0, the gzip form
  // follows the plaintext).
  class InBuffer {
   public:
    explicit InBuffer(std::size_t plaintext_size);

    // The bytes the buffer needs: the plaintext, two flag bytes and the room.
    std::size_t Size() const noexcept { return size_; }
    std::size_t Members() const noexcept { return members_; }
    std::span<std::byte> Plaintext(std::span<std::byte> buffer) const;
    // Compresses member i of the plaintext in buffer into its room; answers
    // the member's length.
    std::size_t CompressMember(std::span<std::byte> buffer, std::size_t i) const;
    // The stored object, given every member's length in member order.
    std::span<const std::byte> Finish(std::span<std::byte> buffer, std::span<const std::size_t> lengths) const;

   private:
    std::span<std::byte> Checked(std::span<std::byte> buffer) const;
    std::size_t RoomOffset(std::size_t member) const noexcept { return plaintext_size_ + 2 + member * member_room_; }

    std::size_t plaintext_size_;
    std::size_t members_;
    std::size_t member_room_;  // for a whole member; the last one may need less
    std::size_t size_;
  };

  // The plaintext of a stored object. Any valid gzip stream is accepted
  // (whatever header fields its writer set, several members one after the
  // other). An empty object is an empty plaintext.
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
