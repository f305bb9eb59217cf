#pragma once
// The installer's own command line and executable, as the kernel reports them
// (the program path is the first argument), and the one comparer for the
// installer's plain flags.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quarn {

// Compares the crash-reporting-off flag and the flag forwarded to the launched
// application with an argument: exact, ordinal (flags are case-sensitive here,
// like every Linux command line).
struct FlagComparer {
  static bool Equals(std::string_view argument, std::string_view flag) noexcept { return argument == flag; }
};

class CommandLine {
 public:
  // Every argument of this process, the program path first. Empty when the
  // command line cannot be read.
  static std::vector<std::string> Arguments();
  // The running executable's full path, or none when the platform has none.
  // A file deleted or replaced since the start reads with " (deleted)".
  static std::optional<std::string> ExecutablePath();
  // The running executable itself, readable whatever became of its path.
  static constexpr std::string_view ExecutableImage = "/proc/self/exe";
  // True when any argument equals flag under FlagComparer.
  static bool HasFlag(const std::vector<std::string>& arguments, std::string_view flag);
};

}  // namespace Quarn
