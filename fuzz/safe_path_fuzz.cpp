// Relative paths from manifests: whatever SafePath accepts must stay under
// the root it is resolved against, and every rejection must be the engine's
// unsafe-path error carrying the text as given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/fs/safe_path.hpp"

using TolvarExpress::Abstractions::UnsafePathException;
using TolvarExpress::Fs::SafePath;

namespace {

// Aborts in every build, unlike assert, which NDEBUG removes; the fuzzer reports the abort as a
// crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool safe = SafePath::IsSafeRelative(input);
  std::string normalised;
  try {
    normalised = SafePath::NormalizeRelative(input);
  } catch (const UnsafePathException& e) {
    // IsSafeRelative and NormalizeRelative must give the same verdict, here on rejection and below
    // on acceptance.
    Check(!safe);
    Check(e.Message() == std::string(TolvarExpress::Abstractions::UnsafePathPrefix) + input +
                             std::string(TolvarExpress::Abstractions::NotFoundSuffix));
    return 0;
  }
  Check(safe);
  Check(!normalised.empty() && normalised.front() != '/');
  Check(normalised.find('\\') == std::string::npos && normalised.find('\0') == std::string::npos);
  // Normalising is idempotent: a normalised path is accepted and unchanged.
  Check(SafePath::NormalizeRelative(normalised) == normalised);
  std::string_view rest = normalised;
  // Visits the parts between slashes: a/b gives a, then b, where no slash is left and the loop
  // ends. A trailing or doubled slash would show up as an empty part and fail.
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    Check(!part.empty() && part != "." && part != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  const std::string resolved = SafePath::ResolveUnder("/srv/root", input);
  // Resolving the raw input must equal the root joined to the normalised form.
  Check(resolved == "/srv/root/" + normalised);
  return 0;
}
