#include "Quarn.Installer/services/install_scope.hpp"

#include <time.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "Quarn.Installer/services/process_stat.hpp"

namespace Quarn::Tolvar {

namespace fs = std::filesystem;

namespace {

bool IsOrWithin(std::string_view candidate, std::string_view base) {
  return candidate == base || InstallScope::IsWithin(candidate, base);
}

std::chrono::nanoseconds Now(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A moment of the wall clock on the boot clock, the one process start times
// are kept on (both count suspended time, so only a change of the wall clock
// moves one against the other).
std::chrono::nanoseconds OnBootClock(std::chrono::system_clock::time_point moment) {
  const auto boot = Now(CLOCK_BOOTTIME);
  const auto wall = Now(CLOCK_REALTIME);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()) - (wall - boot);
}

// The executable as the kernel reports it, without the suffix a replaced
// file reads with (it still lies under its folder).
std::string_view WithoutDeletedSuffix(std::string_view file) {
  constexpr std::string_view deleted = " (deleted)";
  if (file.ends_with(deleted)) file.remove_suffix(deleted.size());
  return file;
}

}  // namespace

InstallScope::InstallScope(const TolvarExpress::State::InstallPaths& paths)
    : root_(Canonical(paths.Root())),
      bootstrapper_(Canonical(paths.BootstrapperExe())),
      bootstrapper_new_(Canonical(paths.BootstrapperNew())),
      bootstrapper_old_(Canonical(paths.BootstrapperOld())) {}

bool InstallScope::IsWithin(std::string_view candidate, std::string_view base) {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty() || base == "/") return false;
  return candidate.size() > base.size() + 1 && candidate.substr(0, base.size()) == base &&
         candidate[base.size()] == '/';
}

std::string InstallScope::Canonical(std::string_view path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::path(path), error);
  if (!error) return resolved.string();
  resolved = fs::absolute(fs::path(path), error);
  return error ? std::string(path) : resolved.lexically_normal().string();
}

std::optional<std::string> InstallScope::ExecutableOf(int pid) {
  if (pid <= 0) return std::nullopt;
  std::array<char, 4096> buffer;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(n));
}

bool InstallScope::Contains(std::string_view path) const { return IsWithin(Canonical(path), root_); }

bool InstallScope::IsInstallerFile(std::string_view canonical) const {
  return IsOrWithin(canonical, bootstrapper_) || IsOrWithin(canonical, bootstrapper_new_) ||
         IsOrWithin(canonical, bootstrapper_old_);
}

bool InstallScope::IsApplicationProcess(int pid) const {
  auto executable = ExecutableOf(pid);
  if (!executable) return false;
  // The kernel's path is canonical already.
  const std::string_view file = WithoutDeletedSuffix(*executable);
  return IsWithin(file, root_) && !IsInstallerFile(file);
}

bool InstallScope::IsNamedApplication(int pid, std::chrono::system_clock::time_point written) const {
  // The first process (the system's or a container's init) has every
  // process in its tree: a pid file naming it is damaged, whoever runs.
  if (pid <= 1 || pid == ::getpid()) return false;
  const auto stat = ProcessStat::Read(pid);
  if (!stat || stat->HasEnded()) return false;
  if (ProcessStat::RealUserOf(pid) != ::getuid()) return false;
  // A start rounded down to its tick only ever seems earlier.
  if (stat->StartedAt() > OnBootClock(written) + PidFileClockSlack) return false;
  // A process of this user whose executable cannot be read (it made itself
  // undumpable) is no installer: the installer never does that.
  const auto executable = ExecutableOf(pid);
  return !executable || !IsInstallerFile(WithoutDeletedSuffix(*executable));
}

}  // namespace Quarn::Tolvar
