/*
 * Serves content objects from files under a root directory, either into memory or copied to a
 * destination file. Both ways resolve the key under the root, open it as a regular file or report
 * it not found, and hold its size against the byte limit before reading. That size is a snapshot
 * taken at opening, so the limit is checked again after each read in case the file grows.
 */
#include "engine/content/local_content_source.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/content_download.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::Content {

namespace {

// A key's file opened for reading; none when the key names no regular file.
class InputFile {
 public:
  static std::optional<InputFile> Open(const std::string& path) {
    // Never waits: a FIFO (or device) at a key is not an object.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      // ENOTDIR means that a parent in the key's path is a file. These errors count as a missing
      // object, others such as a denied permission are raised.
      if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR || errno == ENXIO) return std::nullopt;
      Core::ThrowLastErrno("open", path);
    }
    // Takes ownership before fstat, so the descriptor is closed on the throw and on the early
    // return below. A directory opens without error here and is turned away by the S_ISREG test.
    InputFile file(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) Core::ThrowLastErrno("stat", path);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    file.size_ = static_cast<std::int64_t>(st.st_size);
    return file;
  }
  InputFile(InputFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)), size_(other.size_) {
    // Leaves the moved-from object without a descriptor, so only one destructor closes it.
    other.fd_ = -1;
  }
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::int64_t Size() const { return size_; }
  // May return fewer bytes than asked for; 0 means the end of the file. A read interrupted by a
  // signal is repeated.
  std::size_t Read(std::span<std::byte> buffer) {
    while (true) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) Core::ThrowLastErrno("read", path_);
    }
  }

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::int64_t size_ = 0;
};

}  // namespace

LocalContentSource::LocalContentSource(std::string_view root) : root_(Fs::GetFullPath(root)) {}

std::string LocalContentSource::Resolve(std::string_view key) const { return Fs::SafePath::ResolveUnder(root_, key); }

std::vector<std::byte> LocalContentSource::GetBytes(const std::string& key, Abstractions::ByteLimit max_bytes,
                                                    std::stop_token token) {
  Abstractions::CheckByteLimit(max_bytes);
  auto file = InputFile::Open(Resolve(key));
  if (!file) throw Abstractions::ContentNotFoundException(key);
  Abstractions::EnsureWithinByteLimit(key, file->Size(), max_bytes);
  std::vector<std::byte> bytes(static_cast<std::size_t>(file->Size()));
  std::size_t filled = 0;
  while (true) {
    Core::ThrowIfStopRequested(token);
    if (filled == bytes.size()) {
      // The file grew meanwhile: one byte past the limit is enough to refuse it.
      std::size_t more = 65536;
      // With a limit of 100 and 100 bytes filled, this adds 1 byte: a read of 0 ends the loop, a
      // read of 1 makes 101 and is refused.
      if (max_bytes) more = std::min<std::size_t>(more, static_cast<std::size_t>(*max_bytes) + 1 - filled);
      bytes.resize(bytes.size() + more);
    }
    std::size_t n = file->Read(std::span(bytes).subspan(filled));
    if (n == 0) break;
    filled += n;
    Abstractions::EnsureWithinByteLimit(key, static_cast<std::int64_t>(filled), max_bytes);
  }
  // Cuts off the room added for the last read, or the rest if the file shrank.
  bytes.resize(filled);
  return bytes;
}

void LocalContentSource::DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                                        const std::optional<std::string>& expected_hash,
                                        Abstractions::ByteLimit max_bytes,
                                        const Abstractions::ContentProgressSink& progress, std::stop_token token) {
  Abstractions::CheckByteLimit(max_bytes);
  auto file = InputFile::Open(Resolve(key));
  if (!file) throw Abstractions::ContentNotFoundException(key);
  Abstractions::EnsureWithinByteLimit(key, file->Size(), max_bytes, expected_hash);
  std::int64_t read = 0;
  // The cut buffer keeps room for at least one byte, because read never passes the limit without a
  // throw; an empty buffer would look like the end of the file.
  auto reader = [&](std::span<std::byte> buffer) {
    // The file may grow while it is copied: one byte past the limit refuses it.
    if (max_bytes) buffer = buffer.first(static_cast<std::size_t>(
                       std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), *max_bytes + 1 - read)));
    const std::size_t n = file->Read(buffer);
    read += static_cast<std::int64_t>(n);
    Abstractions::EnsureWithinByteLimit(key, read, max_bytes, expected_hash);
    return n;
  };
  try {
    ContentDownload::CopyVerified(reader, destination, expected_hash, file->Size(), progress, std::move(token));
  } catch (const Abstractions::ContentTooLargeException&) {
    // Reached only when the file outgrows the limit during the copy; the size check above throws
    // before the destination is touched.
    Fs::AtomicFile::Delete(destination.string());
    throw;
  }
}

}  // namespace TolvarExpress::Content
