/*
 * Trims white space from both ends of UTF-8 text by decoding one code point at a time and
 * returning a narrower view of the same bytes. The front loop uses DecodeFirst; the back loop uses
 * DecodeLast, which finds the start of the last code point and hands it to DecodeFirst. Malformed
 * bytes decode to nothing, which stops the loop at that end.
 */
#include "engine/versioning/unicode_white_space.hpp"

#include <cstddef>
#include <optional>

namespace TolvarExpress::Versioning {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

bool IsContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Decodes the code point that starts at text[0]; nothing for malformed input.
std::optional<Decoded> DecodeFirst(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  auto c0 = static_cast<unsigned char>(text[0]);
  std::size_t length;
  char32_t cp;
  if (c0 < 0x80) return Decoded{c0, 1};
  if ((c0 & 0xE0) == 0xC0) {
    length = 2;
    cp = c0 & 0x1F;
  } else if ((c0 & 0xF0) == 0xE0) {
    length = 3;
    cp = c0 & 0x0F;
  } else if ((c0 & 0xF8) == 0xF0) {
    length = 4;
    cp = c0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(c)) return std::nullopt;
    // Each continuation byte adds six bits: E3 80 80 goes from 0x3 through 0xC0 to 0x3000.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms and values beyond Unicode are malformed.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by length. C0 A0 decodes to 0x20 but is below the two-byte minimum 0x80,
  // so it does not pass for a space.
  if (cp < kMinimum[length] || cp > 0x10FFFF) return std::nullopt;
  return Decoded{cp, length};
}

// Decodes the code point that ends at the end of text.
std::optional<Decoded> DecodeLast(std::string_view text) noexcept {
  std::size_t start = text.size();
  // Steps back over at most four bytes, the longest encoding.
  for (std::size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    if (!IsContinuation(static_cast<unsigned char>(text[start]))) {
      auto decoded = DecodeFirst(text.substr(start));
      // The length must reach the end exactly: 'A' followed by a stray 80 decodes as one byte out
      // of two and is refused.
      if (decoded && decoded->length == text.size() - start) return decoded;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsUnicodeWhiteSpace(char32_t cp) noexcept {
  if (cp == 0x20 || (cp >= 0x09 && cp <= 0x0D)) return true;
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view TrimUnicodeWhiteSpace(std::string_view text) noexcept {
  while (!text.empty()) {
    auto decoded = DecodeFirst(text);
    if (!decoded || !IsUnicodeWhiteSpace(decoded->code_point)) break;
    text.remove_prefix(decoded->length);
  }
  while (!text.empty()) {
    auto decoded = DecodeLast(text);
    if (!decoded || !IsUnicodeWhiteSpace(decoded->code_point)) break;
    text.remove_suffix(decoded->length);
  }
  return text;
}

}  // namespace TolvarExpress::Versioning
