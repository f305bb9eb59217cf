#pragma once
// Places inside a root, reached without following symbolic links. The root
// itself is opened as given; every part below it is opened as a real folder
// (O_NOFOLLOW), one part at a time, and the entry is then named relative to
// the open folder. Nothing reached this way can lie outside the root, however
// the folders in it were replaced by links (by the application, or by hand):
// a link, or a file, where a folder is needed ends the walk.

#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/unique_fd.hpp"

namespace TolvarExpress::Fs {

// What an entry is, seen without following it: a symbolic link is a link
// whatever it points to.
enum class EntryType { Missing, File, Folder, Link, Other };

// An entry named relative to an open folder, as the *at system calls take
// it. Folder is AT_FDCWD when Name is a whole path (resolved the ordinary
// way). Shown is the entry's full path, for messages. The folder descriptor
// belongs to whoever opened it and must outlive the entry.
struct EntryAt {
  int Folder = AT_FDCWD;
  std::string Name;
  std::string Shown;

  // A path resolved the ordinary way.
  static EntryAt Path(std::string path) { return EntryAt{AT_FDCWD, path, path}; }
};

// The entry's type (lstat); Missing also when it cannot be looked at.
EntryType TypeOf(const EntryAt& entry) noexcept;
// A file, a link or anything else that is not a folder: what a file
// operation moves as itself, whatever a link points to.
inline bool IsFileLike(EntryType type) noexcept { return type != EntryType::Missing && type != EntryType::Folder; }
// Whether the entry is a folder or a link to one (the link followed for this
// test only).
bool IsFolderOrLinkToFolder(const EntryAt& entry) noexcept;

// The message of a walk that meets a symbolic link where a folder is needed
// (an I/O error): opening + the link's path + closing.
inline constexpr std::string_view LinkInTheWayOpening = "A symbolic link stands where a folder is needed: '";
inline constexpr std::string_view LinkInTheWayClosing = "' (nothing is written, moved or deleted through it)";

// The folder that holds a path under a root, opened from the root one part at
// a time without following links.
class FolderBeneath {
 public:
  // Opens the parent folder of path, an absolute path lexically inside root
  // (Core::InvalidOperationException otherwise, and for root itself). With
  // create, missing folders (the root included) are made, each flushed into
  // its parent. A part that is a link fails with an I/O error of the
  // LinkInTheWay message; one that is a file or missing (without create) with
  // the mapped error of the walk.
  static FolderBeneath OpenParent(std::string_view root, std::string_view path, bool create);
  // The same without creating anything: none where a part is missing or is
  // not a real folder. Other failures raise the mapped errors.
  static std::optional<FolderBeneath> TryOpenParent(std::string_view root, std::string_view path);

  int Fd() const noexcept { return fd_->Get(); }
  // The full path of the open folder.
  const std::string& Path() const noexcept { return path_; }
  // The entry of the path it was opened for (its last part).
  EntryAt Target() const { return Entry(name_); }
  // A child of the open folder by name.
  EntryAt Entry(std::string_view name) const;
  EntryType TargetType() const noexcept { return TypeOf(Target()); }
  // Flushes the folder's entries to the disk (a file system that cannot
  // flush folders has nothing to flush).
  void Flush() const;

 private:
  friend class FolderWalker;
  FolderBeneath(std::shared_ptr<const Core::UniqueFd> fd, std::string path, std::string name)
      : fd_(std::move(fd)), path_(std::move(path)), name_(std::move(name)) {}

  std::shared_ptr<const Core::UniqueFd> fd_;
  std::string path_;
  std::string name_;
};

// Walks from one root to many paths in turn, as FolderBeneath does, keeping
// the folders of its last walk open: a path that shares folders with the one
// before opens only the parts that differ (a commit's targets mostly share
// theirs). The folders it makes are flushed into their parents only by
// FlushCreated, once for all of them. Forget closes what it holds: after a
// step that may have moved or removed a folder it walked through.
class FolderWalker {
 public:
  explicit FolderWalker(std::string_view root);

  FolderBeneath OpenParent(std::string_view path, bool create);
  std::optional<FolderBeneath> TryOpenParent(std::string_view path);
  void Forget() noexcept { chain_.clear(); }
  // Flushes every folder that got a new folder from this walker since the
  // last flush.
  void FlushCreated();

 private:
  std::optional<FolderBeneath> Walk(std::string_view path, bool create, bool must);

  std::string root_;
  // The root, then each folder down the last walk: full path and descriptor.
  std::vector<std::pair<std::string, std::shared_ptr<const Core::UniqueFd>>> chain_;
  std::vector<std::string> created_in_;
};

// What is at path, seen from root: Missing also where a folder above it is
// missing or is not a real folder (a link, a file).
EntryType TypeBeneath(std::string_view root, std::string_view path);

// Deletes an entry with everything under it, never following a link (a link
// is removed as itself). A missing entry is not an error; failures raise the
// mapped errors.
void RemoveTree(const EntryAt& entry);

// Deletes a folder whose whole tree holds nothing but folders, deepest first,
// never following a link. A file, a link or anything else in it fails the
// deletion (ENOTEMPTY, naming the folder that holds it); the empty folders
// removed until then stay removed.
void RemoveEmptyFolders(const EntryAt& entry);

// The names inside an open folder, in the order the platform lists them.
std::vector<std::string> ListNames(int folder, const std::string& shown);

// Flushes an open folder's entries (renames, creations) to the disk. A file
// system that cannot flush folders says so with EINVAL and has nothing to
// flush; shown names the folder in messages.
void FlushFolderFd(int folder, const std::string& shown);

// The folder part of a path ("" when it has no slash).
std::string_view ParentOf(std::string_view path);
// Whether path lies below folder (never folder itself), by the text alone.
bool IsInside(std::string_view path, std::string_view folder);

}  // namespace TolvarExpress::Fs
