#pragma once
// A fresh folder under the system temp folder, removed with its contents on destruction.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace TolvarTest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for tests (they throw std::runtime_error on failure).
std::string ReadFileText(const std::filesystem::path& path);
void WriteFileText(const std::filesystem::path& path, std::string_view text);
// Sets the file's modification time (nanoseconds kept).
void SetModifiedTime(const std::filesystem::path& path, std::chrono::system_clock::time_point when);

}  // namespace TolvarTest
