#pragma once
// A stand-in for the moves' rename that behaves as if every folder were its
// own file system: a rename between two folders fails with EXDEV, a rename
// within one folder is the real one. Installed while it lives.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>

#include "engine/fs/atomic_file.hpp"

namespace TolvarTest {

class CrossDeviceRenames {
 public:
  CrossDeviceRenames()
      : guard_([](const char* source, const char* destination, unsigned int flags) {
          if (std::filesystem::path(source).parent_path() != std::filesystem::path(destination).parent_path()) {
            errno = EXDEV;
            return -1;
          }
          return ::renameat2(AT_FDCWD, source, AT_FDCWD, destination, flags);
        }) {}

 private:
  TolvarExpress::Fs::ScopedRenameCall guard_;
};

}  // namespace TolvarTest
