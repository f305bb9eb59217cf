/*
 * Turns path text into a normalised form and keeps relative paths below a chosen root, working on
 * the text alone apart from asking for the current folder. One shared parser decides which
 * relative forms pass, and both the raising and the yes/no entry points go through it, so they
 * agree. Resolving joins the parsed text to the absolute root, normalises the result once more and
 * then checks it against the root as a second barrier.
 */
#include "engine/fs/safe_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/ascii_case.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/versioning/unicode_white_space.hpp"

namespace TolvarExpress::Fs {
namespace {

constexpr char kSeparator = '/';

// White space as the rest of the engine trims it (the Unicode set).
std::string_view Trim(std::string_view text) { return Versioning::TrimUnicodeWhiteSpace(text); }

// The normalised form, or none when the path is rejected.
std::optional<std::string> TryNormalize(std::string_view path) {
  // Blank text must leave here, since front() below needs at least one character. The later trim
  // cannot empty the text: a backslash turns into a slash, never into white space.
  if (Trim(path).empty()) return std::nullopt;
  std::string slashed(path);
  for (char& c : slashed)
    if (c == '\\') c = kSeparator;
  std::string result(Trim(slashed));
  if (result.front() == kSeparator) return std::nullopt;
  if (result.size() >= 2 && result[1] == ':') return std::nullopt;
  if (result.find('\0') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = result.find(kSeparator, start);
    std::string_view part =
        std::string_view(result).substr(start, end == std::string::npos ? end : end - start);
    // A trailing slash shows up as an empty last part: for "a/b/" start reaches 4, the length of
    // the text, and substr gives nothing.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

std::string CurrentFolder() {
  std::string buffer(256, '\0');
  for (;;) {
    // The buffer is padded with NULs, so c_str() ends the returned text at the first one.
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.c_str();
    if (errno != ERANGE) Core::ThrowLastErrno("get current folder");
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string GetFullPath(std::string_view path) {
  if (path.empty()) throw Core::ArgumentException("The path is empty.");
  if (path.find('\0') != std::string_view::npos)
    throw Core::ArgumentException("The path contains a NUL character.");
  std::string combined =
      path.front() == kSeparator ? std::string(path) : CurrentFolder() + "/" + std::string(path);

  // These views point into combined, which must stay unchanged until full is built.
  std::vector<std::string_view> parts;
  std::string_view rest = combined;
  while (!rest.empty()) {
    std::size_t end = rest.find(kSeparator);
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to remove is ignored, so "/.." ends as "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string full;
  for (auto part : parts) {
    full += kSeparator;
    full += part;
  }
  if (full.empty()) return "/";
  if (path.back() == kSeparator) full += kSeparator;  // the caller's trailing separator stays
  return full;
}

std::string SafePath::NormalizeRelative(std::string_view path) {
  auto normalised = TryNormalize(path);
  if (!normalised) throw Abstractions::UnsafePathException(path);
  return std::move(*normalised);
}

std::string SafePath::NormalizeRelative(const char* path) {
  if (path == nullptr) throw Abstractions::UnsafePathException(NullPathText);
  return NormalizeRelative(std::string_view(path));
}

std::string SafePath::ResolveUnder(std::string_view root, std::string_view relative) {
  std::string normalised = NormalizeRelative(relative);
  std::string full_root = GetFullPath(root);
  // The closing separator keeps a sibling from matching: "/opt/apple" does not start with
  // "/opt/app/".
  std::string prefix = full_root.back() == kSeparator ? full_root : full_root + kSeparator;
  // The separator of this platform is already the forward slash.
  std::string candidate = GetFullPath(prefix + normalised);
  if (Core::EqualsIgnoreCase(candidate, full_root) || Core::StartsWithIgnoreCase(candidate, prefix)) return candidate;
  throw Abstractions::UnsafePathException(relative);
}

bool SafePath::IsSafeRelative(std::string_view path) noexcept {
  // An exception leaving a noexcept function would end the program, so it becomes a refusal.
  try {
    return TryNormalize(path).has_value();
  } catch (...) {  // allocation failure only
    return false;
  }
}

bool SafePath::IsSafeRelative(const char* path) noexcept {
  return path != nullptr && IsSafeRelative(std::string_view(path));
}

}  // namespace TolvarExpress::Fs
