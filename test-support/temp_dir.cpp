/*
 * Gives tests a fresh folder that is removed with its object, plus helpers that read and write
 * whole files and set modification times. The helpers throw when a file cannot be opened or a time
 * cannot be set, while the cleanup ignores errors because a destructor must not throw.
 */
#include "test-support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace TolvarTest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-test-XXXXXX").string();
  // mkdtemp creates the folder and replaces the X characters in place, so pattern then holds the
  // real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because changing permissions follows them and could reach a folder
    // outside this one. A folder is visited before the iterator opens it, so the added rights come
    // in time to list it.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  // An empty file inserts nothing and sets the fail bit of ss, but the result is still an empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileText(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void SetModifiedTime(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  // Rounding down keeps the nanoseconds in the required range of 0 to 999999999 even before 1970:
  // -0.25 s becomes -1 s and 750000000 ns. UTIME_OMIT leaves the access time as it is.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds.count(), (since - seconds).count()}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "set the modification time of " + path.string());
}

}  // namespace TolvarTest
