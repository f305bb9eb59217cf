/*
 * Reaches entries under a root by holding folder descriptors and naming the next part relative to
 * the last one opened. FolderWalker::Walk does the main work: it checks the path by its text,
 * opens the root, then goes down part by part and keeps the descriptors in chain_ for the next
 * walk. The FolderBeneath it returns shares the last descriptor, so it stays usable after the
 * walker moves on or is gone. Folders made on the way are only noted in created_in_ until
 * FlushCreated runs. Listing and deleting start from such entries and go down through descriptors
 * too.
 */
#include "engine/fs/folder_beneath.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/core/exceptions.hpp"
#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::Fs {
namespace {

// False also when the entry cannot be looked at. Walk asks only after an open has failed, to
// choose the message.
bool IsLinkAt(int folder, const char* name) {
  struct stat st;
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string Joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace

void FlushFolderFd(int folder, const std::string& shown) {
  if (::fsync(folder) != 0 && errno != EINVAL) Core::ThrowLastErrno("flush folder", shown);
}

// "/a/b" gives "/a", but "/a" gives "" and not "/": a caller that needs the top folder must put it
// in itself.
std::string_view ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The slash test keeps siblings out: "/a/bc" is not inside "/a/b". The size test wants at least
// one character after the slash, so "/a/" is not inside "/a".
bool IsInside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() + 1 && path.substr(0, folder.size()) == folder &&
         path[folder.size()] == '/';
}

EntryType TypeOf(const EntryAt& entry) noexcept {
  struct stat st;
  if (::fstatat(entry.Folder, entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Missing;
  if (S_ISREG(st.st_mode)) return EntryType::File;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  if (S_ISLNK(st.st_mode)) return EntryType::Link;
  return EntryType::Other;
}

bool IsFolderOrLinkToFolder(const EntryAt& entry) noexcept {
  struct stat st;
  return ::fstatat(entry.Folder, entry.Name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

FolderBeneath FolderBeneath::OpenParent(std::string_view root, std::string_view path, bool create) {
  FolderWalker walker(root);
  FolderBeneath folder = walker.OpenParent(path, create);
  walker.FlushCreated();
  return folder;
}

std::optional<FolderBeneath> FolderBeneath::TryOpenParent(std::string_view root, std::string_view path) {
  return FolderWalker(root).TryOpenParent(path);
}

// Walk adds one slash to the root to build its prefix, so trailing ones go here; a root of "/"
// alone is kept.
FolderWalker::FolderWalker(std::string_view root) : root_(GetFullPath(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// The result can be dereferenced unchecked because Walk returns nullopt only when must is false.
FolderBeneath FolderWalker::OpenParent(std::string_view path, bool create) {
  return std::move(*Walk(path, create, true));
}

std::optional<FolderBeneath> FolderWalker::TryOpenParent(std::string_view path) {
  return Walk(path, false, false);
}

// Text order puts a folder before what lies below it ("/r", "/r/a", "/r/a/b"), so going backwards
// meets the deeper one first. If a flush throws, the list is kept and a later call goes through it
// again.
void FolderWalker::FlushCreated() {
  std::sort(created_in_.begin(), created_in_.end());
  created_in_.erase(std::unique(created_in_.begin(), created_in_.end()), created_in_.end());
  // Deepest first: a folder's own entry is flushed after what was made in it.
  for (auto it = created_in_.rbegin(); it != created_in_.rend(); ++it) {
    Core::UniqueFd folder(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid()) {
      if (errno == ENOENT) continue;  // made and removed again: nothing to flush
      Core::ThrowLastErrno("open folder", *it);
    }
    FlushFolderFd(folder.Get(), *it);
  }
  created_in_.clear();
}

// With must, a part that is missing or no folder is an exception; without it, an empty result. A
// path whose text does not fit throws either way.
std::optional<FolderBeneath> FolderWalker::Walk(std::string_view path, bool create, bool must) {
  const std::string& root = root_;
  // The slash at the end keeps "/srv/app-old/x" out of root "/srv/app".
  const std::string prefix = root == "/" ? root : root + '/';
  const auto outside = [&] {
    return Core::InvalidOperationException("'" + std::string(path) + "' does not lie inside '" + root + "'");
  };
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) throw outside();
  // For root "/srv/app" and path "/srv/app/a/b/x", folders becomes "a/b" and name "x"; only
  // folders is walked, and the entry itself need not exist.
  const std::string_view relative = path.substr(prefix.size());
  const std::size_t last = relative.rfind('/');
  const std::string_view name = last == std::string_view::npos ? relative : relative.substr(last + 1);
  const std::string_view folders =
      last == std::string_view::npos ? std::string_view() : relative.substr(0, last);
  if (name.empty() || name == "." || name == "..") throw outside();

  if (chain_.empty()) {
    Core::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
      const int error = errno;
      if (error == ENOENT && create) {
        // Each folder about to be made is flushed into its parent later.
        std::vector<std::string> made_in;
        // This must run before create_directories, after which new folders can't be told from old
        // ones. If only "/srv" exists and the root is "/srv/a/b", made_in gets "/srv/a" and
        // "/srv".
        for (std::string_view missing = root; IsInside(missing, ""); missing = ParentOf(missing)) {
          struct stat st;
          if (::lstat(std::string(missing).c_str(), &st) == 0) break;
          const std::string_view parent = ParentOf(missing);
          made_in.emplace_back(parent.empty() ? std::string_view("/") : parent);
        }
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec) Core::ThrowErrno(ec.value(), "create folder", root);
        created_in_.insert(created_in_.end(), made_in.begin(), made_in.end());
        fd = Core::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.Valid()) Core::ThrowLastErrno("open folder", root);
      } else if (!must && (error == ENOENT || error == ENOTDIR)) {
        return std::nullopt;
      } else {
        Core::ThrowErrno(error, "open folder", root);
      }
    }
    chain_.emplace_back(root, std::make_shared<const Core::UniqueFd>(std::move(fd)));
  }

  // chain_[0] is the root, and entries beyond depth are left over from the walk before; they count
  // only if their path matches.
  std::size_t depth = 0;  // index in chain_ of the folder reached so far
  std::string shown = root;
  for (std::string_view rest = folders; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == "." || part == "..") throw outside();
    const std::string parent = shown;
    shown = Joined(shown, part);
    // After a walk to "a/b/x", one to "a/c/y" reuses the root and "a", then drops "b" at the
    // resize below and opens "c".
    if (depth + 1 < chain_.size() && chain_[depth + 1].first == shown) {
      ++depth;
      continue;
    }
    chain_.resize(depth + 1);
    const int at = chain_[depth].second->Get();
    // A folder made here and gone again before it could be opened (another
    // process at work in the tree) is made again, a few times at most.
    for (int made = 0;; ++made) {
      Core::UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.Valid()) {
        chain_.emplace_back(shown, std::make_shared<const Core::UniqueFd>(std::move(next)));
        ++depth;
        break;
      }
      const int error = errno;
      // made runs from 0, so there are at most three mkdirat calls and four opens before ENOENT is
      // reported.
      if (error == ENOENT && create && made < 3) {
        // EEXIST means someone else made the entry first; the next open decides whether it is a
        // real folder.
        if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST)
          Core::ThrowLastErrno("create folder", shown);
        // The parent is noted, not the new folder, since it is the parent's list of entries that
        // changed. Duplicates are dropped in FlushCreated.
        created_in_.push_back(parent);
        continue;
      }
      // These codes alone don't tell a link from a file, so IsLinkAt looks again to pick the
      // message.
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
        if (!must) return std::nullopt;
        if (IsLinkAt(at, part.c_str()))
          throw Core::IOException(std::string(LinkInTheWayOpening) + shown +
                                  std::string(LinkInTheWayClosing));
      }
      Core::ThrowErrno(error, "open folder", shown);
    }
  }
  // A shorter path leaves deeper folders of the last walk behind: after "a/b/x", a walk to "a/y"
  // lets go of "b" here.
  chain_.resize(depth + 1);
  return FolderBeneath(chain_[depth].second, std::move(shown), std::string(name));
}

EntryAt FolderBeneath::Entry(std::string_view name) const {
  return EntryAt{fd_->Get(), std::string(name), Joined(path_, name)};
}

void FolderBeneath::Flush() const { FlushFolderFd(fd_->Get(), path_); }

EntryType TypeBeneath(std::string_view root, std::string_view path) {
  auto folder = FolderBeneath::TryOpenParent(root, path);
  return folder ? folder->TargetType() : EntryType::Missing;
}

std::vector<std::string> ListNames(int folder, const std::string& shown) {
  // fdopendir takes over the descriptor and closedir closes it, so it gets a copy and the caller's
  // stays open.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) Core::ThrowLastErrno("list folder", shown);
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    Core::ThrowErrno(error, "list folder", shown);
  }
  // The copy shares its position with the original: start from the top.
  ::rewinddir(listing);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(listing);
  if (error != 0) Core::ThrowErrno(error, "list folder", shown);
  return names;
}

void RemoveEmptyFolders(const EntryAt& entry) {
  {
    // The inner block closes this folder before it is removed by name. ListNames has collected all
    // names by then, so deleting children does not disturb a listing in progress.
    Core::UniqueFd folder(
        ::openat(entry.Folder, entry.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) Core::ThrowLastErrno("open folder", entry.Shown);
    for (const std::string& name : ListNames(folder.Get(), entry.Shown)) {
      const EntryAt child{folder.Get(), name, Joined(entry.Shown, name)};
      if (TypeOf(child) != EntryType::Folder) Core::ThrowErrno(ENOTEMPTY, "delete folder", entry.Shown);
      RemoveEmptyFolders(child);
    }
  }
  // The system refuses to remove a folder that is not empty, so anything added after the listing
  // makes this fail and is not lost.
  if (::unlinkat(entry.Folder, entry.Name.c_str(), AT_REMOVEDIR) != 0)
    Core::ThrowLastErrno("delete folder", entry.Shown);
}

void RemoveTree(const EntryAt& entry) {
  struct stat st;
  // TypeOf would report any failure as Missing; here only ENOENT counts as already gone, and other
  // errors must be raised.
  if (::fstatat(entry.Folder, entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    Core::ThrowLastErrno("inspect", entry.Shown);
  }
  if (S_ISDIR(st.st_mode)) {
    {
      // If the folder was replaced by a link since the look above, O_NOFOLLOW makes this open
      // fail, so the link's target is not emptied.
      Core::UniqueFd folder(
          ::openat(entry.Folder, entry.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.Valid()) {
        if (errno == ENOENT) return;
        Core::ThrowLastErrno("open folder", entry.Shown);
      }
      for (const std::string& name : ListNames(folder.Get(), entry.Shown))
        RemoveTree(EntryAt{folder.Get(), name, Joined(entry.Shown, name)});
    }
    // ENOENT is accepted at each step, so another process deleting in the same tree does not make
    // the removal fail.
    if (::unlinkat(entry.Folder, entry.Name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      Core::ThrowLastErrno("delete folder", entry.Shown);
    return;
  }
  if (::unlinkat(entry.Folder, entry.Name.c_str(), 0) != 0 && errno != ENOENT)
    Core::ThrowLastErrno("delete", entry.Shown);
}

}  // namespace TolvarExpress::Fs
