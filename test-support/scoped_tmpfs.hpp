#pragma once
// A small tmpfs mounted on a folder while the object lives, for tests of what
// a full file system does to a write. Mounting needs a privilege a test run
// may lack (an unprivileged user, a container without CAP_SYS_ADMIN): Mount
// then answers null with the reason, and the test skips.
//
//   std::string why_not;
//   auto small = TolvarTest::ScopedTmpfs::Mount(dir / "small", 1 << 20, why_not);
//   if (!small) GTEST_SKIP() << why_not;
//
// Where it can, the process first moves into a mount namespace of its own
// (possible while it runs a single thread, as a test process started for one
// test does), so a mount is gone with the process however the process ends;
// otherwise the mount is made where the process is and the destructor
// removes it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace TolvarTest {

class ScopedTmpfs {
 public:
  // Creates the folder when missing and mounts a tmpfs of `bytes` on it.
  static std::unique_ptr<ScopedTmpfs> Mount(const std::filesystem::path& folder, std::size_t bytes,
                                            std::string& why_not);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  const std::filesystem::path& Path() const { return folder_; }

  // Writes the file `filler` (on this file system) until the file system is
  // full, then gives back `leave_free` bytes of it: another program's
  // temporary file. Throws std::runtime_error when the fill goes wrong.
  void Fill(const std::filesystem::path& filler, std::size_t leave_free) const;

 private:
  explicit ScopedTmpfs(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace TolvarTest
