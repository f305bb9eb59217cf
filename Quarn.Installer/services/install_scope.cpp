#include "Quarn.Installer/services/install_scope.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

namespace Quarn::Tolvar {

namespace fs = std::filesystem;

namespace {

bool IsOrWithin(std::string_view candidate, std::string_view base) {
  return candidate == base || InstallScope::IsWithin(candidate, base);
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
  // The kernel's path is canonical already; a replaced file reads with a
  // " (deleted)" suffix, which still lies under its folder.
  constexpr std::string_view deleted = " (deleted)";
  std::string_view file = *executable;
  if (file.ends_with(deleted)) file.remove_suffix(deleted.size());
  return IsWithin(file, root_) && !IsInstallerFile(file);
}

}  // namespace Quarn::Tolvar
