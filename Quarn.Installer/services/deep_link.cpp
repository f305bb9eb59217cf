#include "Quarn.Installer/services/deep_link.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Quarn.Installer/services/install_scope.hpp"
#include "Quarn.Installer/services/process_handle.hpp"
#include "Quarn.Installer/services/process_stat.hpp"
#include "engine/core/ascii_case.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/manifests/json_value.hpp"
#include "engine/versioning/unicode_white_space.hpp"

namespace Quarn::Tolvar {

namespace Core = TolvarExpress::Core;
namespace fs = std::filesystem;

std::string DeepLink::MailboxPath(const TolvarExpress::State::InstallPaths& paths) {
  return (fs::path(paths.ControlDir()) / UrlMailboxName).string();
}

std::string DeepLink::AppPidPath(const TolvarExpress::State::InstallPaths& paths) {
  return (fs::path(paths.ControlDir()) / AppPidFileName).string();
}

bool DeepLink::IsAppUrl(std::string_view argument) { return Core::StartsWithIgnoreCase(argument, UrlSchemePrefix); }

std::optional<std::string> DeepLink::TryExtractUri(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments)
    if (IsAppUrl(argument)) return argument;
  return std::nullopt;
}

bool DeepLink::IsAcceptableUrl(std::string_view url) {
  if (!TolvarExpress::Manifests::IsValidUtf8(url)) return false;
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) <= 0x9F) return false;
    // U+2028 and U+2029 end a line for some readers.
    if (c == 0xE2 && i + 2 < url.size() && static_cast<unsigned char>(url[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(url[i + 2]) == 0xA8 || static_cast<unsigned char>(url[i + 2]) == 0xA9))
      return false;
  }
  return true;
}

std::string DeepLink::Redact(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut)) + "?...";
}

DeepLink::StashResult DeepLink::Stash(std::string_view url, const TolvarExpress::State::InstallPaths& paths,
                                      const std::shared_ptr<Core::ILogger>& logger) {
  StashResult result;
  std::string trimmed(TolvarExpress::Versioning::TrimUnicodeWhiteSpace(url));
  if (trimmed.size() > MaxUrlBytes) {
    logger->Warning("Refused a URL argument of {Bytes} bytes (at most {Max}); nothing handed over",
                    {{"Bytes", trimmed.size()}, {"Max", MaxUrlBytes}});
  } else if (!IsAcceptableUrl(trimmed)) {
    logger->Warning("Refused a URL argument with control characters or invalid text; nothing handed over");
  } else {
    try {
      paths.EnsureControlDirs();
      result.Written = AppendLine(MailboxPath(paths), trimmed);
      if (result.Written)
        logger->Information("Handed {Url} to the application's mailbox", {{"Url", Redact(trimmed)}});
      else
        logger->Warning("Refused {Url}: the application's mailbox holds {Max} bytes already",
                        {{"Url", Redact(trimmed)}, {"Max", MaxMailboxBytes}});
    } catch (...) {
      logger->Error("Could not hand {Url} to the application's mailbox", {{"Url", Redact(trimmed)}},
                    std::current_exception());
    }
  }
  result.AppRunning = IsAppRunning(paths, logger);
  return result;
}

namespace {

// One append under the lock; false when the mailbox is full. Raises the
// mapped error, EWOULDBLOCK (an I/O error) when someone else holds the
// mailbox.
bool AppendOnce(const std::string& path, std::string_view line) {
  for (;;) {
    Core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, DeepLink::MailboxFileMode));
    if (!fd.Valid()) Core::ThrowLastErrno("open", path);
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) Core::ThrowLastErrno("lock", path);
    // A reader may have renamed the mailbox away between our open and lock:
    // then this line belongs in the new mailbox.
    struct stat held {}, named {};
    if (::fstat(fd.Get(), &held) != 0) Core::ThrowLastErrno("stat", path);
    if (::stat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      Core::ThrowLastErrno("stat", path);
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    // A mailbox that others may read or write (an older installer made it
    // so) is made private before a URL goes in; one that cannot be takes no
    // URL.
    if ((held.st_mode & 07777) != DeepLink::MailboxFileMode && ::fchmod(fd.Get(), DeepLink::MailboxFileMode) != 0)
      Core::ThrowLastErrno("make private", path);
    if (static_cast<std::uint64_t>(held.st_size) + line.size() > DeepLink::MaxMailboxBytes) return false;
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd.Get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Core::ThrowLastErrno("write", path);
      data += n;
      left -= static_cast<size_t>(n);
    }
    fd.Close(path);
    return true;
  }
}

}  // namespace

bool DeepLink::AppendLine(const std::string& path, std::string_view text) {
  std::string line(text);
  line += MailboxLineTerminator;
  for (int attempt = 0;; ++attempt) {
    try {
      return AppendOnce(path, line);
    } catch (const Core::IOException&) {
      if (attempt >= AppendRetries) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(AppendRetryDelayMs));
  }
}

std::optional<int> DeepLink::ParsePid(std::string_view text) {
  std::string_view trimmed = TolvarExpress::Versioning::TrimUnicodeWhiteSpace(text);
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
  int pid = 0;
  auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), pid);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return pid;
}

bool DeepLink::IsProcessAlive(int pid) {
  const auto stat = ProcessStat::Read(pid);
  return stat && !stat->HasEnded();
}

std::optional<DeepLink::PidFile> DeepLink::ReadPidFile(const TolvarExpress::State::InstallPaths& paths) {
  const std::string path = AppPidPath(paths);
  // Without waiting: a FIFO planted there must not hold the installer.
  Core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::nullopt;
    Core::ThrowLastErrno("open", path);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) Core::ThrowLastErrno("stat", path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Core::ThrowLastErrno("read", path);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const std::optional<int> pid = ParsePid(text);
  if (!pid) return std::nullopt;
  const auto written = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return PidFile{*pid, std::chrono::system_clock::time_point(
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(written))};
}

bool DeepLink::IsAppRunning(const TolvarExpress::State::InstallPaths& paths,
                            const std::shared_ptr<Core::ILogger>& logger) {
  try {
    const std::optional<PidFile> pid_file = ReadPidFile(paths);
    if (!pid_file || pid_file->Pid <= 0) return false;
    // Held while it is looked at, so what is read about it is about the
    // process that still runs once the look is over.
    const ProcessHandle process = ProcessHandle::Open(pid_file->Pid);
    if (!process.PidFd.Valid()) return false;
    // A stale id now naming an unrelated program, or another installer, is
    // not the application: the URL then waits for the application's start.
    return InstallScope(paths).IsNamedApplication(pid_file->Pid, pid_file->Written) && !process.HasExited();
  } catch (...) {
    logger->Warning("Could not tell whether the application runs from {PidFile}",
                    {{"PidFile", AppPidPath(paths)}}, std::current_exception());
    return false;
  }
}

}  // namespace Quarn::Tolvar
