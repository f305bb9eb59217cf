#pragma once
// Ordinal comparison ignoring ASCII letter case, for texts the engine compares
// without regard to case (channel names, version texts, hex hashes). Bytes
// outside ASCII compare exactly.

#include <algorithm>
#include <string_view>

namespace TolvarExpress::Core {

constexpr char AsciiToLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char x, char y) {
           return AsciiToLower(x) == AsciiToLower(y);
         });
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiToLower(x) == AsciiToLower(y); });
}

}  // namespace TolvarExpress::Core
