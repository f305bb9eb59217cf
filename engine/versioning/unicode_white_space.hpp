#pragma once
// Trimming of surrounding white space in UTF-8 text by the Unicode white-space
// set (the characters that count as white space in every culture: the ASCII
// controls 9-13, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000). Invalid UTF-8 never counts as white space.

#include <string_view>

namespace TolvarExpress::Versioning {

bool IsUnicodeWhiteSpace(char32_t code_point) noexcept;

// The text without leading and trailing white space (a view into text).
std::string_view TrimUnicodeWhiteSpace(std::string_view text) noexcept;

}  // namespace TolvarExpress::Versioning
