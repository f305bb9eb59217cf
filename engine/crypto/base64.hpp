#pragma once
// Standard Base64 (RFC 4648 section 4: alphabet A-Z a-z 0-9 + /, '=' padding).
// Decoding is strict so that one byte string has exactly one accepted text:
// the length must be a multiple of 4, padding is required, no whitespace or
// other characters are allowed, and the unused bits before the padding must be
// zero.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace TolvarExpress::Crypto {

class Base64 {
 public:
  static std::string Encode(std::span<const std::byte> bytes);

  // FormatException for any text that is not the canonical encoding of some bytes.
  static std::vector<std::byte> Decode(std::string_view text);

  // The bytes, or nothing for a text Decode rejects.
  static std::optional<std::vector<std::byte>> TryDecode(std::string_view text);
};

}  // namespace TolvarExpress::Crypto
