#pragma once
// Hands a URL of the installed application's scheme, given on the installer's
// command line, to the installed application through a mailbox file in the
// control folder, and tells whether that application runs (through the pid
// file it keeps there).
//
// Shared with the installed application:
//  - the mailbox: UTF-8 text, one URL per line, each followed by
//    MailboxLineTerminator; lines are only ever appended. Its URLs may carry
//    one-time codes, so it is readable and writable by the user alone
//    (MailboxFileMode, whatever the umask); an existing one with other
//    permissions is tightened before a line goes in. An append holds an
//    exclusive flock on the file while it writes and makes sure the file it
//    locked is still the mailbox, so a reader that renames the mailbox away
//    and then takes the same lock on it sees every line that made it in, and
//    a line appended later goes to a new mailbox. A mailbox locked by someone
//    else counts as busy and the append is tried again.
//  - the pid file: the application's process id in decimal, surrounding
//    white space allowed.
//
// A URL holding a control character (a line break would forge a second
// mailbox line) or bytes that are not UTF-8, or longer than MaxUrlBytes, is
// refused and never written; so is every line once the mailbox holds
// MaxMailboxBytes (the application drains it when it runs). The log never
// holds a URL's query or fragment (they may carry tokens): see Redact.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/logger.hpp"
#include "engine/state/install_paths.hpp"

namespace Quarn::Tolvar {

class DeepLink {
 public:
  static constexpr std::string_view UrlScheme = "quarn";
  static constexpr std::string_view UrlSchemePrefix = "quarn://";
  static constexpr std::string_view UrlMailboxName = "url-mailbox.txt";
  static constexpr std::string_view AppPidFileName = "app.pid";
  static constexpr std::string_view MailboxLineTerminator = "\n";
  static constexpr unsigned MailboxFileMode = 0600;
  // Appends: one try and this many more after a busy file, this far apart.
  static constexpr int AppendRetries = 5;
  static constexpr int AppendRetryDelayMs = 50;
  // The longest URL handed over, and the size past which the mailbox takes
  // no more lines.
  static constexpr std::size_t MaxUrlBytes = 8 * 1024;
  static constexpr std::size_t MaxMailboxBytes = 64 * 1024;

  // What a hand-off did: whether the URL went into the mailbox, and whether
  // the installed application runs.
  struct StashResult {
    bool Written = false;
    bool AppRunning = false;
  };

  static std::string MailboxPath(const TolvarExpress::State::InstallPaths& paths);
  static std::string AppPidPath(const TolvarExpress::State::InstallPaths& paths);

  // Whether an argument is a URL of the application's scheme: it starts with
  // UrlSchemePrefix, ignoring ASCII case.
  static bool IsAppUrl(std::string_view argument);
  // The first argument that IsAppUrl.
  static std::optional<std::string> TryExtractUri(const std::vector<std::string>& arguments);

  // Appends the URL (trimmed) to the mailbox unless it is refused; a refusal
  // or failure is logged and otherwise ignored. AppRunning is IsAppRunning in
  // every case.
  static StashResult Stash(std::string_view url, const TolvarExpress::State::InstallPaths& paths,
                    const std::shared_ptr<TolvarExpress::Core::ILogger>& logger);

  // True when the (trimmed) URL may become a mailbox line: valid UTF-8
  // without C0, DEL or C1 control characters and without the Unicode line and
  // paragraph separators.
  static bool IsAcceptableUrl(std::string_view url);

  // The URL as it may be logged: scheme, host and path kept, a query or
  // fragment replaced by "?...".
  static std::string Redact(std::string_view url);

  // Appends text + MailboxLineTerminator to the file (created when missing);
  // false, with nothing written, when the file already holds
  // MaxMailboxBytes or the line would take it past that. A busy file or
  // another I/O error is tried again after AppendRetryDelayMs, AppendRetries
  // times; the last error, or any other kind at once, is raised.
  static bool AppendLine(const std::string& path, std::string_view text);

  // True when the pid file names a process that has not exited and is still
  // the application that wrote it (InstallScope::IsNamedApplication), whatever
  // it runs. A missing, empty or malformed pid file, or no such process,
  // answers false without a log entry; other failures are logged and answer
  // false.
  static bool IsAppRunning(const TolvarExpress::State::InstallPaths& paths,
                           const std::shared_ptr<TolvarExpress::Core::ILogger>& logger);

  // The pid file's process id and when the file was last written, both from
  // one open of the file (the application replaces it by a rename).
  struct PidFile {
    int Pid = 0;
    std::chrono::system_clock::time_point Written;
  };
  // The pid file read, or none when it is missing, holds no process id or is
  // no regular file. Other failures raise the mapped errors.
  static std::optional<PidFile> ReadPidFile(const TolvarExpress::State::InstallPaths& paths);

  // The process id in a pid file's text, or none (exposed for tests).
  static std::optional<int> ParsePid(std::string_view text);
  // True when process pid exists and is not a zombie.
  static bool IsProcessAlive(int pid);
};

}  // namespace Quarn::Tolvar
