#pragma once
// A semantic version (Major.Minor.Patch, optional pre-release identifiers after
// '-', optional build metadata after '+') ordered by Semantic Versioning 2.0.0
// precedence. Build metadata and the original text take no part in ordering,
// equality or hashing, so "1.0.0+a" == "1.0.0+b".
//
// Where no version is known, callers hold a std::optional<PackageVersion>: an
// empty optional ranks below every version and equals another empty one, which
// is exactly what std::optional's comparisons give with the operators below.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TolvarExpress::Versioning {

class PackageVersion {
 public:
  // Stores the values as given; checks nothing (parsing is what validates).
  PackageVersion(int major, int minor, int patch, std::vector<std::string> pre_release, std::string build,
                 std::string raw);

  int Major() const noexcept { return major_; }
  int Minor() const noexcept { return minor_; }
  int Patch() const noexcept { return patch_; }
  const std::vector<std::string>& PreRelease() const noexcept { return pre_release_; }
  const std::string& Build() const noexcept { return build_; }
  // The parsed text without its surrounding white space.
  const std::string& Raw() const noexcept { return raw_; }
  bool IsPreRelease() const noexcept { return !pre_release_.empty(); }

  // The version of a valid text; nothing for any other text. Never throws.
  // Surrounding Unicode white space is removed first; nothing else is normalised.
  static std::optional<PackageVersion> TryParse(std::string_view text) noexcept;
  // A null pointer is no version.
  static std::optional<PackageVersion> TryParse(const char* text) noexcept;
  // As TryParse, but an invalid text raises Core::FormatException naming the text.
  static PackageVersion Parse(std::string_view text);

  // Precedence: negative, zero or positive. Every version ranks above no version.
  int CompareTo(const PackageVersion& other) const noexcept;
  int CompareTo(const std::optional<PackageVersion>& other) const noexcept;

  std::string ToString() const { return raw_; }

  friend bool operator==(const PackageVersion& a, const PackageVersion& b) noexcept { return a.CompareTo(b) == 0; }
  friend std::weak_ordering operator<=>(const PackageVersion& a, const PackageVersion& b) noexcept {
    int c = a.CompareTo(b);
    return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  }

  // Agrees with ==: numeric pre-release identifiers enter by value, others by text.
  std::size_t Hash() const noexcept;

  // The ordering of two pre-release identifiers: numeric ones (ASCII digits that
  // fit a signed 64-bit integer) by value and below all others, the rest by
  // byte-wise (ASCII) order.
  static int ComparePreReleaseIdentifier(std::string_view a, std::string_view b) noexcept;

 private:
  int major_;
  int minor_;
  int patch_;
  std::vector<std::string> pre_release_;
  std::string build_;
  std::string raw_;
};

}  // namespace TolvarExpress::Versioning

template <>
struct std::hash<TolvarExpress::Versioning::PackageVersion> {
  std::size_t operator()(const TolvarExpress::Versioning::PackageVersion& v) const noexcept { return v.Hash(); }
};
