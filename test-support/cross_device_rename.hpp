#pragma once
// A stand-in for the moves' rename that behaves as if every folder were its
// own file system: a rename between two folders fails with EXDEV, a rename
// within one folder is the real one. Installed while it lives. A test can
// watch each rename within a folder just before it is made.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "engine/fs/atomic_file.hpp"

namespace TolvarTest {

class CrossDeviceRenames {
 public:
  // Called with the two folder descriptors and names of a rename within one
  // folder, before it is made.
  using Watcher = std::function<void(int source_folder, const char* source, int destination_folder,
                                     const char* destination)>;

  explicit CrossDeviceRenames(Watcher before_rename = {})
      : guard_([watch = std::move(before_rename)](int source_folder, const char* source, int destination_folder,
                                                  const char* destination, unsigned int flags) {
          if (!SameFolder(source_folder, source, destination_folder, destination)) {
            errno = EXDEV;
            return -1;
          }
          if (watch) watch(source_folder, source, destination_folder, destination);
          return ::renameat2(source_folder, source, destination_folder, destination, flags);
        }) {}

  // Whether the two names lie in one folder (compared by device and inode).
  static bool SameFolder(int a_folder, const char* a, int b_folder, const char* b) {
    struct stat first, second;
    if (!FolderOf(a_folder, a, first) || !FolderOf(b_folder, b, second)) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }

 private:
  static bool FolderOf(int folder, const char* name, struct stat& st) {
    std::string parent = std::filesystem::path(name).parent_path().string();
    if (parent.empty()) parent = ".";
    return ::fstatat(folder, parent.c_str(), &st, 0) == 0;
  }

  TolvarExpress::Fs::ScopedRenameCall guard_;
};

}  // namespace TolvarTest
