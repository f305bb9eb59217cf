#pragma once
// Relative paths from manifests and configuration (package files, target
// roots, launch paths, keys used as local paths) are confined to a root here:
// nothing that passes can name anything outside the root it is resolved under.

#include <string>
#include <string_view>

namespace TolvarExpress::Fs {

// The absolute, lexically normalised form of path ("." and ".." segments and
// doubled separators removed, against the current folder when relative; a
// trailing separator is kept). Symbolic links are not resolved. An empty text
// or one holding NUL raises Core::ArgumentException.
std::string GetFullPath(std::string_view path);

class SafePath {
 public:
  // The separator of normalised relative paths (and of content keys).
  static constexpr char Separator = '/';
  // Put into the rejection message in place of a path that was not given at all.
  static constexpr std::string_view NullPathText = "(none)";

  // The path with backslashes turned into forward slashes and surrounding
  // whitespace trimmed. Rejected with UnsafePathException (carrying the path as
  // passed): empty or blank text, a leading slash, a drive form (second
  // character a colon), NUL, an empty part, or a part that is "." or "..".
  static std::string NormalizeRelative(std::string_view path);
  static std::string NormalizeRelative(const char* path);

  // The absolute path of relative under root; UnsafePathException when
  // relative is rejected or would not stay under root.
  static std::string ResolveUnder(std::string_view root, std::string_view relative);

  // True exactly where NormalizeRelative accepts; never raises.
  static bool IsSafeRelative(std::string_view path) noexcept;
  static bool IsSafeRelative(const char* path) noexcept;
};

}  // namespace TolvarExpress::Fs
