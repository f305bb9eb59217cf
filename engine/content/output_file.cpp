#include "engine/content/output_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Content {

namespace {
// Writeback of a large file is started every this many bytes, so the final
// flush to the device has little left to wait for and dirty pages do not pile up.
constexpr long long WritebackStep = 8LL << 20;
}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path, Mode mode) : path_(path) {
  // Not O_TRUNC: the file may belong to a live writer until the lock is ours.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : 0);
  fd_ = ::open(path.c_str(), flags, 0644);
  if (fd_ < 0) Core::ThrowLastErrno("open", path);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    Core::ThrowErrno(error, "lock (another transfer is writing it)", path);
  }
  if (mode == Mode::Truncate && ::ftruncate(fd_, 0) != 0) {
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    Core::ThrowErrno(error, "truncate", path);
  }
  if (mode == Mode::Append) {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    position_ = flushed_to_ = end < 0 ? 0 : end;
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::Write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("write", path_);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    position_ += n;
  }
  if (position_ - flushed_to_ >= WritebackStep) {
    // Only starts writeback; errors surface at the final fsync.
    ::sync_file_range(fd_, flushed_to_, position_ - flushed_to_, SYNC_FILE_RANGE_WRITE);
    flushed_to_ = position_;
  }
}

void OutputFile::FlushAndClose() {
  if (::fsync(fd_) != 0) Core::ThrowLastErrno("flush", path_);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Core::ThrowLastErrno("close", path_);
}

}  // namespace TolvarExpress::Content
