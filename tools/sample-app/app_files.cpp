/*
 * Finds the control folder above a program and does the application's work on the pid file and the
 * URL mailbox in it. No state is kept here: callers get the folder from FindControlDir and pass it
 * to the other functions. TakeMailboxUrls moves the mailbox aside, waits for a writer that holds
 * its lock, reads and deletes the file, then splits the text into trimmed lines.
 */
#include "tools/sample-app/app_files.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/state/install_paths.hpp"

namespace SampleApp {

namespace fs = std::filesystem;
using TolvarExpress::State::InstallPaths;

namespace {

std::string Trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<fs::path> FindControlDir(const fs::path& program) {
  fs::path folder = program.parent_path();
  while (!folder.empty()) {
    fs::path candidate = folder / InstallPaths::ControlFolderName;
    std::error_code error;
    // The error_code overload does not throw, so a candidate that cannot be examined counts as
    // absent and the climb goes on.
    if (fs::is_directory(candidate, error)) return candidate;
    // The parent of the root path is the root path itself, so the loop would never end without
    // this test. A relative path ends with an empty parent instead.
    if (folder == folder.root_path()) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

void WritePidFile(const fs::path& control_dir, pid_t pid) {
  TolvarExpress::Fs::AtomicFile::WriteAllText(control_dir / AppPidFileName, std::to_string(pid), false);
}

void RemovePidFileIfOwn(const fs::path& control_dir, pid_t pid) {
  fs::path pid_file = control_dir / AppPidFileName;
  try {
    if (Trim(TolvarExpress::Fs::ReadAllText(pid_file)) == std::to_string(pid))
      TolvarExpress::Fs::AtomicFile::Delete(pid_file);
  } catch (const TolvarExpress::Core::FileNotFoundException&) {
  }
}

std::vector<std::string> TakeMailboxUrls(const fs::path& control_dir, pid_t pid) {
  fs::path mailbox = control_dir / UrlMailboxName;
  fs::path taken = control_dir / (std::string(UrlMailboxName) + ".taken-" + std::to_string(pid));
  if (std::rename(mailbox.c_str(), taken.c_str()) != 0) {
    if (errno == ENOENT) return {};
    TolvarExpress::Core::ThrowLastErrno("rename", mailbox);
  }
  // An installer that locked the mailbox before the rename may still be
  // writing its line: its lock is taken here too before reading, so that line
  // is read whole. Appenders that lock later find the path gone or another
  // file there and write to the new mailbox instead.
  std::string text;
  {
    // The lock belongs to this descriptor and must be held until the text is read.
    TolvarExpress::Core::UniqueFd fd(::open(taken.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) TolvarExpress::Core::ThrowLastErrno("open", taken);
    while (::flock(fd.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) TolvarExpress::Core::ThrowLastErrno("lock", taken);
    }
    text = TolvarExpress::Fs::ReadAllText(taken);
  }
  TolvarExpress::Fs::AtomicFile::Delete(taken);

  std::vector<std::string> urls;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(MailboxLineTerminator, start);
    if (end == std::string::npos) end = text.size();
    std::string url = Trim(std::string_view(text).substr(start, end - start));
    if (!url.empty()) urls.push_back(std::move(url));
    // An unterminated last line has end at text.size(), so this step ends the loop.
    start = end + MailboxLineTerminator.size();
  }
  return urls;
}

}  // namespace SampleApp
