#include "engine/fs/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"

namespace TolvarExpress::Fs {

namespace {

std::string ReadOpenFile(const Core::UniqueFd& file, const std::filesystem::path& path) {
  struct stat st;
  std::string text;
  if (::fstat(file.Get(), &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("read", path);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

[[noreturn]] void ThrowNotRegular(const std::filesystem::path& path) {
  throw Core::IOException("Not a regular file: '" + path.string() + "'");
}

}  // namespace

std::string ReadAllText(const std::filesystem::path& path) {
  Core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.Valid()) Core::ThrowLastErrno("open", path);
  return ReadOpenFile(file, path);
}

std::string ReadControlFile(const std::filesystem::path& path) {
  // Looked at before it is opened: opening a device can have effects of its
  // own. The check after the open is the one that counts (the entry may have
  // been swapped in between).
  struct stat entry;
  if (::lstat(path.c_str(), &entry) != 0) Core::ThrowLastErrno("inspect", path);
  if (!S_ISREG(entry.st_mode)) ThrowNotRegular(path);
  Core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!file.Valid()) {
    // A link or a socket swapped in after the look.
    if (errno == ELOOP || errno == ENXIO) ThrowNotRegular(path);
    Core::ThrowLastErrno("open", path);
  }
  struct stat opened;
  if (::fstat(file.Get(), &opened) != 0) Core::ThrowLastErrno("inspect", path);
  if (!S_ISREG(opened.st_mode)) ThrowNotRegular(path);
  return ReadOpenFile(file, path);
}

}  // namespace TolvarExpress::Fs
