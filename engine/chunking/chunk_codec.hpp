#pragma once
// The stored form of a chunk on a content host: one flag byte, then either the
// plaintext unchanged (flag 0) or one gzip stream of it (flag 1), whichever is
// strictly smaller. A chunk is named and verified by the SHA-256 of its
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

  // A new stored object; never longer than the plaintext plus one byte.
  static std::vector<std::byte> Encode(std::span<const std::byte> plaintext);
  // The same stored object in stored, whose capacity is reused (encoding
  // many chunks through one buffer allocates nothing once it is large enough).
  static void EncodeInto(std::span<const std::byte> plaintext, std::vector<std::byte>& stored);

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
