#pragma once
// Owns one file descriptor and closes it on destruction. Close() closes early
// so that a failing close (which can report a lost write) becomes an error.

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  int Release() noexcept { return std::exchange(fd_, -1); }

  // Closes now; a failure raises the mapped error naming path.
  void Close(const std::filesystem::path& path) {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) ThrowLastErrno("close", path);
  }

 private:
  int fd_ = -1;
};

}  // namespace TolvarExpress::Core
