#pragma once
// The installed application's side of the two control-folder files it shares
// with the installer: the pid file it keeps while it runs (the installer reads
// it to tell whether the application runs and whom to stop before an update)
// and the URL mailbox the installer appends one URL per line to.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quarn.Installer/services/deep_link.hpp"

namespace SampleApp {

// The installer's names and form of the two files.
inline constexpr std::string_view UrlMailboxName = Quarn::Tolvar::DeepLink::UrlMailboxName;
inline constexpr std::string_view AppPidFileName = Quarn::Tolvar::DeepLink::AppPidFileName;
inline constexpr std::string_view MailboxLineTerminator = Quarn::Tolvar::DeepLink::MailboxLineTerminator;

// The control folder of the install root that holds program: the first
// folder above program's own folder that has one. None when program does not
// lie under an install root.
std::optional<std::filesystem::path> FindControlDir(const std::filesystem::path& program);

// Replaces the pid file with pid in decimal, atomically: the installer never
// reads a half-written id.
void WritePidFile(const std::filesystem::path& control_dir, pid_t pid);

// Deletes the pid file when it still names pid (a newer instance may have
// taken it over meanwhile).
void RemovePidFileIfOwn(const std::filesystem::path& control_dir, pid_t pid);

// Takes every URL out of the mailbox, in the order they were appended. The
// mailbox is first renamed to a name private to pid, so a URL the installer
// appends meanwhile lands in a new mailbox and is taken next time, never lost
// and never taken twice. Blank lines are skipped.
std::vector<std::string> TakeMailboxUrls(const std::filesystem::path& control_dir, pid_t pid);

}  // namespace SampleApp
