/*
 * Derives the places of an install as strings from four stored fields. The constructor brings the
 * root and the overrides into full-path form once; the accessors then build their paths on each
 * call, mostly by extending one another, so an overridden control folder takes the state, journal,
 * cache, lock and slot paths with it. Package content goes through ResolveInstalledFile or
 * ResolveContentPath, which resolve under the root and refuse what IsReserved matches.
 */
#include "engine/state/install_paths.hpp"

#include <filesystem>
#include <system_error>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/ascii_case.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::State {
namespace {

// A slash is added only where first does not end in one, since the root may keep its trailing
// slash: "/opt/app/" gives "/opt/app/.tolvar".
std::string Join(std::string_view first, std::string_view second) {
  std::string out(first);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(second);
  return out;
}

std::string Concat(std::string_view first, std::string_view second) {
  std::string out(first);
  out.append(second);
  return out;
}

void CreateFolder(const std::string& path) {
  std::error_code ec;
  // Existing folders are not an error here, so EnsureControlDirs can be called repeatedly.
  std::filesystem::create_directories(path, ec);
  if (ec) Core::ThrowErrno(ec.value(), "create folder", path);
}

}  // namespace

InstallPaths::InstallPaths(std::string_view root, std::string bootstrapper_file_name,
                           std::optional<std::string_view> control_dir,
                           std::optional<std::string_view> bootstrapper_exe)
    : root_(Fs::GetFullPath(root)), bootstrapper_file_name_(std::move(bootstrapper_file_name)) {
  // A relative override is taken against the current folder, not against the root.
  if (control_dir) control_dir_ = Fs::GetFullPath(*control_dir);
  if (bootstrapper_exe) bootstrapper_exe_ = Fs::GetFullPath(*bootstrapper_exe);
}

std::string InstallPaths::ControlDir() const {
  return control_dir_ ? *control_dir_ : Join(root_, ControlFolderName);
}
std::string InstallPaths::StateFile() const { return Join(ControlDir(), StateFileName); }
std::string InstallPaths::StateBackupFile() const { return Concat(StateFile(), BackupSuffix); }
std::string InstallPaths::JournalDir() const { return Join(ControlDir(), JournalFolderName); }
std::string InstallPaths::CacheDir() const { return Join(ControlDir(), CacheFolderName); }
std::string InstallPaths::LockFile() const { return Join(ControlDir(), LockFileName); }

// An override changes this path and its name, but the slots in the control folder keep
// bootstrapper_file_name_.
std::string InstallPaths::BootstrapperExe() const {
  return bootstrapper_exe_ ? *bootstrapper_exe_ : Join(root_, bootstrapper_file_name_);
}
std::string InstallPaths::BootstrapperNew() const {
  return Join(ControlDir(), Concat(bootstrapper_file_name_, NewSlotSuffix));
}
std::string InstallPaths::BootstrapperOld() const {
  return Join(ControlDir(), Concat(bootstrapper_file_name_, OldSlotSuffix));
}

std::string InstallPaths::TxnDir(std::string_view id) const { return Join(JournalDir(), id); }
std::string InstallPaths::TxnJournalFile(std::string_view id) const {
  return Join(TxnDir(id), JournalFileName);
}
std::string InstallPaths::TxnStagedDir(std::string_view id) const {
  return Join(TxnDir(id), StagedFolderName);
}
std::string InstallPaths::TxnBackupDir(std::string_view id) const {
  return Join(TxnDir(id), BackupFolderName);
}

void InstallPaths::EnsureControlDirs() const {
  CreateFolder(ControlDir());
  CreateFolder(JournalDir());
  CreateFolder(CacheDir());
}

// Each part is normalised alone before joining, so an invalid part is refused whatever the other
// one holds.
std::string InstallPaths::ResolveInstalledFile(std::string_view target_root, std::string_view path) const {
  std::string joined = Fs::SafePath::NormalizeRelative(target_root);
  joined += Fs::SafePath::Separator;
  joined += Fs::SafePath::NormalizeRelative(path);
  return ResolveContentPath(joined);
}

std::string InstallPaths::ResolveContentPath(std::string_view relative) const {
  std::string full = Fs::SafePath::ResolveUnder(root_, relative);
  // The check needs the absolute path, so it follows the resolving; the exception carries the
  // relative one.
  if (IsReserved(full)) throw Abstractions::UnsafePathException(relative);
  return full;
}

bool InstallPaths::IsReserved(std::string_view full_path) const {
  const std::string exe = BootstrapperExe();
  for (const std::string& reserved : {ControlDir(), exe, Concat(exe, NewSlotSuffix), Concat(exe, OldSlotSuffix),
                                      BootstrapperNew(), BootstrapperOld()}) {
    // A trailing slash, as an override may have, would keep the folder's own path from matching
    // and shift the boundary character tested below.
    std::string_view place = reserved;
    while (place.size() > 1 && place.back() == '/') place.remove_suffix(1);
    // A bootstrapper without a name of its own is the root: no slot then.
    if (place.size() <= root_.size()) continue;
    if (!Core::StartsWithIgnoreCase(full_path, place)) continue;
    // A shared prefix is not enough: /opt/app/boot covers /opt/app/boot/x but not /opt/app/bootx.
    // Testing for equal length first keeps the index within full_path.
    if (full_path.size() == place.size() || full_path[place.size()] == '/') return true;
  }
  return false;
}

// IsReserved is not consulted here, so .tolvar/state.json resolves, while ResolveContentPath
// refuses it.
std::string InstallPaths::ResolveUnderRoot(std::string_view relative) const {
  return Fs::SafePath::ResolveUnder(root_, relative);
}

}  // namespace TolvarExpress::State
