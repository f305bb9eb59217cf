/*
 * Tells what lies at a path under one root by checking with lstat that the folders above it are
 * real ones. IsRealFolder climbs by recursion until it meets the root or a remembered answer, and
 * both TypeOf and List ask it first. Its answers, yes or no, stay in folders_, while entry types
 * are looked up anew on each call.
 */
#include "engine/fs/installed_tree.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::Fs {
namespace {

EntryType LstatType(const std::string& path) { return TypeOf(EntryAt::Path(path)); }

}  // namespace

InstalledTree::InstalledTree(std::string root) : root_(GetFullPath(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool InstalledTree::IsRealFolder(const std::string& path) {
  if (path == root_) return true;
  if (!IsInside(path, root_)) return false;
  if (auto known = folders_.find(path); known != folders_.end()) return known->second;
  // Every folder above is a real one when this lstat looks: it follows no link.
  const bool real = IsRealFolder(std::string(ParentOf(path))) && LstatType(path) == EntryType::Folder;
  // A no is kept as well, so a folder created after the first question is still reported as not
  // real by this object.
  folders_.emplace(path, real);
  return real;
}

EntryType InstalledTree::TypeOf(const std::string& path) {
  if (!IsInside(path, root_) || !IsRealFolder(std::string(ParentOf(path)))) return EntryType::Missing;
  return LstatType(path);
}

std::vector<std::pair<std::string, EntryType>> InstalledTree::List(const std::string& folder) {
  std::vector<std::pair<std::string, EntryType>> entries;
  if (!IsRealFolder(folder)) return entries;
  Core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) Core::ThrowLastErrno("open folder", folder);
  for (std::string& name : ListNames(fd.Get(), folder)) {
    std::string path = folder + '/' + name;
    // Fs:: is needed because the member TypeOf hides the free function.
    const EntryType type = Fs::TypeOf(EntryAt{fd.Get(), std::move(name), path});
    entries.emplace_back(std::move(path), type);
  }
  return entries;
}

}  // namespace TolvarExpress::Fs
