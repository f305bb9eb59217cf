#pragma once
// A stand-in for the link call of the atomic replacement that fails the way a
// file system without hard links does (FAT, exFAT, some network and FUSE
// mounts: EPERM, EOPNOTSUPP, EMLINK or EXDEV). Installed while it lives;
// counts the calls it refused.

#include <atomic>
#include <cerrno>

#include "engine/fs/atomic_file.hpp"

namespace TolvarTest {

class NoHardLinks {
 public:
  explicit NoHardLinks(int error = EPERM)
      : guard_([this, error](const char*, const char*) {
          ++refused_;
          errno = error;
          return -1;
        }) {}

  int Refused() const { return refused_.load(); }

 private:
  std::atomic<int> refused_{0};
  TolvarExpress::Fs::ScopedLinkCall guard_;
};

}  // namespace TolvarTest
