#include "Quarn.Installer/services/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "engine/core/unique_fd.hpp"

namespace Quarn {

std::vector<std::string> CommandLine::Arguments() {
  TolvarExpress::Core::UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  std::string raw;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buffer.data(), static_cast<size_t>(n));
  }
  // NUL-terminated arguments, one after the other.
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    arguments.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return arguments;
}

std::optional<std::string> CommandLine::ExecutablePath() {
  std::array<char, 4096> buffer;
  ssize_t n = ::readlink(std::string(ExecutableImage).c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(n));
}

bool CommandLine::HasFlag(const std::vector<std::string>& arguments, std::string_view flag) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [&](const std::string& a) { return FlagComparer::Equals(a, flag); });
}

}  // namespace Quarn
