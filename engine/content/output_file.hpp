#pragma once
// A file a content transfer writes: opened close-on-exec and held with an
// exclusive lock, so a second writer to the same file (another transfer to the
// same destination, in this or another process) fails with Core::IOException
// instead of interleaving its bytes. Failures raise the mapped Core errors.

#include <cstddef>
#include <filesystem>
#include <span>

namespace TolvarExpress::Content {

class OutputFile {
 public:
  enum class Mode { Truncate, Append };

  OutputFile(const std::filesystem::path& path, Mode mode);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(std::span<const std::byte> bytes);
  // Bytes in the file: what it held when opened (Append) plus what was written.
  long long Length() const noexcept { return position_; }
  // Flushes the file through to the storage device, then closes it.
  void FlushAndClose();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  // Written bytes not yet handed to writeback (see Write).
  long long flushed_to_ = 0;
  long long position_ = 0;
};

}  // namespace TolvarExpress::Content
