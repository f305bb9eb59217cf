/*
 * Ties the bootstrapper into the user's desktop session, as handler of the application's URL
 * scheme and as a program started at login, and takes both ties away again on uninstall. On macOS
 * this goes through command-line tools and a launch agent plist, elsewhere through desktop entry
 * files below the home folder. The URL handler is renewed on every registration, while autostart
 * is seeded only until a marker file exists. The platform, home folder, tools, process runner and
 * clock all come in through Environment, so the same code can run against substitutes. Failures
 * are logged rather than passed on, so one failed step does not stop the next.
 */
#include "Quarn.Installer/services/mac_integration.hpp"

#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "Quarn.Installer/services/deep_link.hpp"
#include "Quarn.Installer/services/tolvar_settings.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/manifests/json_value.hpp"
#include "engine/update/platform_switch.hpp"

namespace Quarn::Tolvar {

namespace Core = TolvarExpress::Core;
namespace fs = std::filesystem;
using TolvarExpress::Fs::AtomicFile;

namespace {

// With the error_code overload a path that cannot be examined reads as absent instead of throwing.
// Links are followed, so a dangling link counts as absent too.
bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

// IsMac must be set before UrlHandlerTool, which is chosen by it. LaunchAgentTool is filled in on
// every platform but used only behind an IsMac check.
MacIntegration::Environment MacIntegration::Environment::Current() {
  Environment environment;
  environment.Home = TolvarSettings::Home();
  environment.IsMac = TolvarExpress::Engine::PlatformSwitch::IsMac();
  environment.UrlHandlerTool = std::string(environment.IsMac ? MacUrlHandlerTool : XdgUrlHandlerTool);
  environment.LaunchAgentTool = std::string(MacIntegration::LaunchAgentTool);
  environment.Runner = TolvarExpress::Abstractions::SystemProcessRunner::Instance();
  environment.Clock = TolvarExpress::Abstractions::SystemClock::Instance();
  return environment;
}

// Seeding and uninstalling both find the file through this path, so a change here leaves entries
// already written by earlier installs behind.
std::string MacIntegration::LaunchAgentPath(const Environment& environment) {
  if (environment.IsMac)
    return (fs::path(environment.Home) / MacUserLibraryFolderName / LaunchAgentsFolderName / LaunchAgentFileName)
        .string();
  return (fs::path(environment.Home) / AutostartFolder / AutostartEntryName).string();
}

std::string MacIntegration::UrlHandlerEntryPath(const Environment& environment) {
  return (fs::path(environment.Home) / TolvarSettings::UserLibraryFolderName / TolvarSettings::AppDataFolderName /
          ApplicationsFolderName / UrlHandlerEntryName)
      .string();
}

// A single pass over the input, so the ampersand of an entity just written is not escaped again:
// "A&B <x>" becomes "A&amp;B &lt;x&gt;".
std::string MacIntegration::EscapeXml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Three layers are applied in the reverse of the order a reader undoes them: quoting, doubled
// percent signs, then string escapes. The path /a b$c is first quoted as "/a b\$c" and ends up as
// "/a b\\$c", because the last layer doubles the backslash the first one added. A single backslash
// in a path therefore comes out as four. Throws for text that is not UTF-8; the callers here catch
// that and log it.
std::string MacIntegration::EscapeExecArgument(std::string_view argument) {
  if (!TolvarExpress::Manifests::IsValidUtf8(argument))
    throw Core::ArgumentException("A desktop entry cannot hold a path that is not UTF-8");
  // Quoting rule: an argument with a reserved character is quoted, and inside
  // the quotes '"', '`', '$' and '\' are escaped with a backslash.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument becomes a pair of quotes; unquoted it would vanish from the command line.
  if (argument.empty() || argument.find_first_of(reserved) != std::string_view::npos) {
    quoted += '"';
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = argument;
  }
  // A literal '%' would start a field code.
  std::string fields;
  // Runs over quoted and unquoted text alike, so 50% becomes 50%%.
  for (char c : quoted) {
    fields += c;
    if (c == '%') fields += '%';
  }
  // The string-value escapes of every desktop-entry value come last, so a
  // reader undoes them first.
  std::string out;
  // A raw line break would end the value in the middle of the entry, so it is written as a
  // backslash and an n.
  for (char c : fields) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The program is started through open, which accepts an application bundle as well as a plain
// file. RunAtLoad makes the job run as soon as the agent is loaded, not only at a later login.
std::string MacIntegration::BuildLaunchAgentPlist(std::string_view program_path) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/usr/bin/open</string>\n"
      "    <string>{}</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n",
      EscapeXml(LaunchAgentLabel), EscapeXml(program_path));
}

std::string MacIntegration::BuildAutostartEntry(std::string_view program_path) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      DesktopEntryAppName, EscapeExecArgument(program_path));
}

// The %u stands outside the escaped path on purpose: passed through EscapeExecArgument it would
// turn into %%u, and the clicked URL would no longer be handed over.
std::string MacIntegration::BuildUrlHandlerEntry(std::string_view program_path) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      DesktopEntryAppName, EscapeExecArgument(program_path), DeepLink::UrlScheme);
}

// Nothing here waits for the program or looks at its exit code; only a failure to start it reaches
// the log.
void MacIntegration::RunDetached(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::shared_ptr<Core::ILogger>& logger, const Environment& environment) {
  try {
    TolvarExpress::Abstractions::ProcessStartSpec spec{program, arguments, std::nullopt, true};
    environment.Runner->Start(spec);
  } catch (...) {
    logger->Error("Could not start {Program}", {{"Program", program}}, std::current_exception());
  }
}

// Does nothing when the path is missing or is a plain file.
void MacIntegration::TryDeleteDir(const std::string& path, const std::shared_ptr<Core::ILogger>& logger) {
  try {
    std::error_code error;
    if (fs::is_directory(path, error)) AtomicFile::DeleteDirectory(path);
  } catch (...) {
    logger->Error("Could not delete {Path}", {{"Path", path}}, std::current_exception());
  }
}

// The inner format call builds the pattern and the outer one applies it: a MarkerTimeFormat of %Y
// would give {:%Y}. The pattern exists only at run time, hence fmt::runtime. The time is in UTC.
std::string MacIntegration::displayNow(const TolvarExpress::Abstractions::IClock& clock) {
  auto now = std::chrono::system_clock::to_time_t(clock.UtcNow());
  return fmt::format(fmt::runtime(fmt::format("{{:{}}}", MarkerTimeFormat)), fmt::gmtime(now));
}

void MacIntegration::Register(const TolvarExpress::State::InstallPaths& paths,
                              const std::shared_ptr<Core::ILogger>& logger, const Environment& environment) {
  TryRefreshUrlHandler(paths, logger, environment);
  TrySeedAutostart(paths, logger, environment);
}

void MacIntegration::TryRefreshUrlHandler(const TolvarExpress::State::InstallPaths& paths,
                                          const std::shared_ptr<Core::ILogger>& logger,
                                          const Environment& environment) {
  try {
    // This branch returns even without the tool, so no desktop entry is ever written on macOS.
    if (environment.IsMac) {
      if (Exists(environment.UrlHandlerTool))
        RunDetached(environment.UrlHandlerTool, {std::string(UrlHandlerFlag), paths.BootstrapperExe()}, logger,
                    environment);
      return;
    }
    // The entry follows the bootstrapper location of this run.
    AtomicFile::WriteAllText(UrlHandlerEntryPath(environment), BuildUrlHandlerEntry(paths.BootstrapperExe()), false);
    // The tool gets only the entry's file name, not its path, so the entry has to be in the
    // applications folder before this runs.
    if (Exists(environment.UrlHandlerTool))
      RunDetached(environment.UrlHandlerTool,
                  {std::string(XdgUrlHandlerCommand), std::string(UrlHandlerEntryName),
                   fmt::format("x-scheme-handler/{}", DeepLink::UrlScheme)},
                  logger, environment);
  } catch (...) {
    logger->Error("Could not register the URL handler", {}, std::current_exception());
  }
}

void MacIntegration::TrySeedAutostart(const TolvarExpress::State::InstallPaths& paths,
                                      const std::shared_ptr<Core::ILogger>& logger, const Environment& environment) {
  try {
    fs::path marker = fs::path(paths.ControlDir()) / AutostartMarkerName;
    // Once seeded, autostart is left alone: an entry the user has deleted does not come back, and
    // a changed bootstrapper path is not written into an existing one.
    if (Exists(marker.string())) return;
    std::string agent = LaunchAgentPath(environment);
    fs::path folder = fs::path(agent).parent_path();
    Core::TranslateSystemErrors([&] { fs::create_directories(folder); });
    if (environment.IsMac) {
      AtomicFile::WriteAllText(agent, BuildLaunchAgentPlist(paths.BootstrapperExe()), false);
      RunDetached(environment.LaunchAgentTool,
                  {std::string(LaunchAgentLoadCommand), std::string(LaunchAgentOption), agent}, logger, environment);
    } else {
      // Read at the next login; nothing to load now.
      AtomicFile::WriteAllText(agent, BuildAutostartEntry(paths.BootstrapperExe()), false);
    }
    // The marker comes last, so an exception in any earlier step leaves none and the next
    // registration tries again. A launch agent tool that fails to start does not count, as
    // RunDetached swallows that.
    paths.EnsureControlDirs();
    AtomicFile::WriteAllText(marker, displayNow(*environment.Clock), false);
    logger->Information("Autostart seeded in {AgentFile}", {{"AgentFile", agent}});
  } catch (...) {
    logger->Error("Could not seed autostart", {}, std::current_exception());
  }
}

// The folder deletions stand outside the try block, so they are attempted even when removing the
// registrations throws.
void MacIntegration::Uninstall(const TolvarExpress::State::InstallPaths& paths,
                               const std::shared_ptr<Core::ILogger>& logger, const Environment& environment) {
  try {
    std::string agent = LaunchAgentPath(environment);
    if (Exists(agent)) {
      // The unload command is given the plist's path, so it is started before the file is deleted.
      if (environment.IsMac)
        RunDetached(environment.LaunchAgentTool,
                    {std::string(LaunchAgentUnloadCommand), std::string(LaunchAgentOption), agent}, logger,
                    environment);
      AtomicFile::Delete(agent);
    }
    if (!environment.IsMac) AtomicFile::Delete(UrlHandlerEntryPath(environment));
  } catch (...) {
    logger->Error("Could not remove the autostart registration", {}, std::current_exception());
  }
  // Takes effect only when the bootstrapper is a directory, as a bundle is; a plain file is passed
  // over here.
  TryDeleteDir(paths.BootstrapperExe(), logger);
  TryDeleteDir(paths.Root(), logger);
}

}  // namespace Quarn::Tolvar
