/*
 * Parses package versions made of three numbers with optional pre-release and build parts, then
 * orders and hashes them. Both TryParse overloads and Parse end in TryParseTrimmed, which cuts the
 * text from the back: build, pre-release, then the three numbers. CompareTo and Hash share
 * NumericIdentifier, so they agree on which pre-release identifiers count as numbers, and both
 * ignore the build part.
 */
#include "engine/versioning/package_version.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/core/exceptions.hpp"
#include "engine/versioning/unicode_white_space.hpp"

namespace TolvarExpress::Versioning {
namespace {

// Message of Parse's error; the rejected text follows it in quotes.
constexpr std::string_view InvalidPackageVersionMessage = "Not a valid package version";

bool IsAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Digits-only conversion: ASCII digits, no sign, no white space, no
// separators, at most `limit`.
std::optional<std::uint64_t> ParseDigits(std::string_view text, std::uint64_t limit) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With limit 2147483647 and value 214748364, digit 7
    // gives 214748364 on the right and passes, while digit 8 gives 214748363 and is refused. The
    // limit must be at least 9, or the unsigned subtraction could wrap.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Digits above 9223372036854775807 give nullopt, so such an identifier is still valid but is
// compared and hashed as text.
std::optional<std::int64_t> NumericIdentifier(std::string_view identifier) noexcept {
  auto value = ParseDigits(identifier, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

std::optional<int> TryParseCore(std::string_view part) noexcept {
  if (part.empty()) return std::nullopt;
  // A lone "0" is allowed, but "01" is not.
  if (part.size() > 1 && part[0] == '0') return std::nullopt;
  auto value = ParseDigits(part, static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// Splits at every '.', keeping empty pieces.
std::vector<std::string_view> SplitDots(std::string_view text) {
  // The pieces are views into the given text, which must outlive them.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      // The remainder is added even when empty: "1." gives "1" and "", and an empty text gives one
      // empty piece. Callers rely on this to reject stray dots.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool IsValidDotSeparated(std::string_view text, bool allow_leading_zeros) {
  if (text.empty()) return false;
  for (std::string_view identifier : SplitDots(text)) {
    if (identifier.empty()) return false;
    bool all_digits = true;
    for (char c : identifier) {
      if (IsAsciiDigit(c)) continue;
      if (!IsAsciiLetter(c) && c != '-') return false;
      all_digits = false;
    }
    // Only identifiers made wholly of digits are held to this rule: as pre-release, "01" fails
    // while "0" and "01a" pass.
    if (all_digits && !allow_leading_zeros && identifier.size() > 1 && identifier[0] == '0') return false;
  }
  return true;
}

int Sign(std::int64_t a, std::int64_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

void HashCombine(std::size_t& seed, std::size_t value) noexcept {
  // The shifts of the running seed make the result depend on the order in which values are mixed
  // in.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::optional<PackageVersion> TryParseTrimmed(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::string_view rest = raw;
  std::string_view build;
  // The plus is sought before the hyphen because a build part may contain hyphens: in "1.0.0+a-b"
  // the build is "a-b" and there is no pre-release. A second plus, or nothing after the first,
  // fails the check below.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!IsValidDotSeparated(build, /*allow_leading_zeros=*/true)) return std::nullopt;
  }
  std::vector<std::string> pre_release;
  // Only the first hyphen separates; "1.0.0-x-1" has the single pre-release identifier "x-1".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!IsValidDotSeparated(pre, /*allow_leading_zeros=*/false)) return std::nullopt;
    for (std::string_view identifier : SplitDots(pre)) pre_release.emplace_back(identifier);
  }
  auto core = SplitDots(rest);
  if (core.size() != 3) return std::nullopt;
  auto major = TryParseCore(core[0]);
  if (!major) return std::nullopt;
  auto minor = TryParseCore(core[1]);
  if (!minor) return std::nullopt;
  auto patch = TryParseCore(core[2]);
  if (!patch) return std::nullopt;
  return PackageVersion(*major, *minor, *patch, std::move(pre_release), std::string(build), std::string(raw));
}

}  // namespace

// Stores the parts unchecked; the format rules are enforced in TryParseTrimmed.
PackageVersion::PackageVersion(int major, int minor, int patch, std::vector<std::string> pre_release,
                               std::string build, std::string raw)
    : major_(major),
      minor_(minor),
      patch_(patch),
      pre_release_(std::move(pre_release)),
      build_(std::move(build)),
      raw_(std::move(raw)) {}

std::optional<PackageVersion> PackageVersion::TryParse(std::string_view text) noexcept {
  try {
    return TryParseTrimmed(TrimUnicodeWhiteSpace(text));
  } catch (...) {
    // Only allocation can fail here; an unparseable answer is the contract.
    return std::nullopt;
  }
}

std::optional<PackageVersion> PackageVersion::TryParse(const char* text) noexcept {
  if (text == nullptr) return std::nullopt;
  return TryParse(std::string_view(text));
}

PackageVersion PackageVersion::Parse(std::string_view text) {
  auto version = TryParse(text);
  if (!version) throw Core::FormatException(fmt::format("{}: '{}'", InvalidPackageVersionMessage, text));
  return std::move(*version);
}

int PackageVersion::CompareTo(const std::optional<PackageVersion>& other) const noexcept {
  // Any version ranks above an absent one.
  return other ? CompareTo(*other) : 1;
}

int PackageVersion::CompareTo(const PackageVersion& other) const noexcept {
  if (int c = Sign(major_, other.major_)) return c;
  if (int c = Sign(minor_, other.minor_)) return c;
  if (int c = Sign(patch_, other.patch_)) return c;
  bool mine = !pre_release_.empty();
  bool theirs = !other.pre_release_.empty();
  if (!mine && !theirs) return 0;
  // With equal numbers, the version without a pre-release is the higher: 1.0.0 comes after
  // 1.0.0-beta.
  if (!mine) return 1;
  if (!theirs) return -1;
  std::size_t common = std::min(pre_release_.size(), other.pre_release_.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (int c = ComparePreReleaseIdentifier(pre_release_[i], other.pre_release_[i])) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: 1.0.0-beta comes before
  // 1.0.0-beta.1.
  return Sign(static_cast<std::int64_t>(pre_release_.size()), static_cast<std::int64_t>(other.pre_release_.size()));
}

int PackageVersion::ComparePreReleaseIdentifier(std::string_view a, std::string_view b) noexcept {
  auto numeric_a = NumericIdentifier(a);
  auto numeric_b = NumericIdentifier(b);
  // Numbers compare by value, so 2 comes before 10, although byte order would put "10" first.
  if (numeric_a && numeric_b) return Sign(*numeric_a, *numeric_b);
  // A number ranks below a text, whatever its size.
  if (numeric_a) return -1;
  if (numeric_b) return 1;
  // Byte order is case-sensitive: "Beta" comes before "alpha".
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::size_t PackageVersion::Hash() const noexcept {
  std::size_t seed = std::hash<int>{}(major_);
  HashCombine(seed, std::hash<int>{}(minor_));
  HashCombine(seed, std::hash<int>{}(patch_));
  for (const std::string& identifier : pre_release_) {
    // "01" and "1" are equal identifiers, so numbers enter by value.
    if (auto number = NumericIdentifier(identifier)) {
      // The 1 and 2 mixed in first keep numeric and text identifiers apart in the hash.
      HashCombine(seed, 1);
      HashCombine(seed, std::hash<std::int64_t>{}(*number));
    } else {
      HashCombine(seed, 2);
      HashCombine(seed, std::hash<std::string_view>{}(identifier));
    }
  }
  return seed;
}

}  // namespace TolvarExpress::Versioning
