/*
 * Reads a process's facts from the text files under /proc and turns its start ticks into time on
 * the boot clock. Both readers go through ProcFile and ParseNumber, so a vanished process and a
 * number in an unexpected form give the same answer, none.
 */
#include "Quarn.Installer/services/process_stat.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "engine/fs/file_reader.hpp"

namespace Quarn {

namespace {

// The whole text must be one number: "12x" and an empty text give none, as does a value too large
// for Number.
template <class Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> ProcFile(int pid, const char* name) {
  if (pid <= 0) return std::nullopt;
  try {
    return TolvarExpress::Fs::ReadAllText("/proc/" + std::to_string(pid) + "/" + name);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::chrono::nanoseconds ProcessStat::StartedAt() const {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const auto per_second = static_cast<std::uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
  // Whole seconds and the remainder are converted apart, so that the product stays small: at 100
  // ticks a second, a Start of 12345 gives 123 s plus 45 * 1'000'000'000 / 100 = 450'000'000 ns.
  return std::chrono::seconds(Start / per_second) +
         std::chrono::nanoseconds((Start % per_second) * 1'000'000'000 / per_second);
}

std::optional<ProcessStat> ProcessStat::Read(int pid) {
  const auto stat = ProcFile(pid, "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ... starttime ...": comm may hold spaces and
  // parentheses, so the fields are counted from its closing one.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  ProcessStat result;
  std::optional<int> parent;
  std::optional<std::uint64_t> start;
  for (int field = 3; field <= 22 && !rest.empty(); ++field) {
    // min covers npos: with only spaces left, the rest becomes empty and the loop ends.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::string_view value = rest.substr(0, rest.find(' '));
    rest.remove_prefix(value.size());
    if (field == 3 && value.size() == 1) result.State = value.front();
    if (field == 4) parent = ParseNumber<int>(value);
    if (field == 22) start = ParseNumber<std::uint64_t>(value);
  }
  // A line cut short before field 22 is refused, not returned with a zero start.
  if (!parent || !start) return std::nullopt;
  result.Parent = *parent;
  result.Start = *start;
  return result;
}

std::optional<uid_t> ProcessStat::RealUserOf(int pid) {
  const auto status = ProcFile(pid, "status");
  if (!status) return std::nullopt;
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
  constexpr std::string_view label = "\nUid:";
  // The newline in the label pins the match to the start of a line.
  const size_t at = status->find(label);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + label.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  return ParseNumber<uid_t>(rest.substr(0, rest.find_first_of(" \t\n")));
}

}  // namespace Quarn
