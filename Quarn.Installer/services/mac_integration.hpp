#pragma once
// Ties the installed bootstrapper into the desktop after an installation or
// update: the bootstrapper becomes the handler of the application's URL
// scheme (refreshed on every registration) and is started at login
// (seeded once per install root, remembered by a marker file in the control
// folder). Everything here is best-effort: each step logs its failure and
// the installation goes on. Tools run as separate processes with argument
// lists (no shell) and are never waited for.
//
// Two branches, chosen by the engine's one platform switch:
//  - Linux: a desktop entry in Home/.local/share/applications registers the
//    bootstrapper for x-scheme-handler/<scheme>, made the default with
//    xdg-mime when that tool exists; login start is a desktop entry in
//    Home/.config/autostart. Paths in Exec= are quoted and escaped by the
//    desktop-entry rules.
//  - macOS: the URL-handler registration tool with its flag and the bundle;
//    a launchd property list in Home/Library/LaunchAgents (its inserted texts
//    XML-escaped), loaded with the launch-agent tool.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/clock.hpp"
#include "engine/abstractions/process_runner.hpp"
#include "engine/core/logger.hpp"
#include "engine/state/install_paths.hpp"

namespace Quarn::Tolvar {

class MacIntegration {
 public:
  static constexpr std::string_view AutostartMarkerName = "autostart.seeded";
  static constexpr std::string_view MarkerTimeFormat = "%Y-%m-%dT%H:%M:%SZ";
  static constexpr std::string_view DesktopEntryAppName = "Quarn";

  // Linux.
  static constexpr std::string_view XdgUrlHandlerTool = "/usr/bin/xdg-mime";
  static constexpr std::string_view XdgUrlHandlerCommand = "default";
  static constexpr std::string_view ApplicationsFolderName = "applications";
  static constexpr std::string_view UrlHandlerEntryName = "quarn-url-handler.desktop";
  static constexpr std::string_view AutostartFolder = ".config/autostart";
  static constexpr std::string_view AutostartEntryName = "quarn-installer.desktop";

  // macOS.
  static constexpr std::string_view MacUrlHandlerTool =
      "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
  static constexpr std::string_view UrlHandlerFlag = "-f";
  static constexpr std::string_view LaunchAgentTool = "/bin/launchctl";
  static constexpr std::string_view LaunchAgentLoadCommand = "load";
  static constexpr std::string_view LaunchAgentUnloadCommand = "unload";
  static constexpr std::string_view LaunchAgentOption = "-w";
  static constexpr std::string_view MacUserLibraryFolderName = "Library";
  static constexpr std::string_view LaunchAgentsFolderName = "LaunchAgents";
  static constexpr std::string_view LaunchAgentFileName = "com.quarn.installer.plist";
  static constexpr std::string_view LaunchAgentLabel = "com.quarn.installer";

  // What the integration works with; Current() is this machine's.
  struct Environment {
    std::string Home;
    bool IsMac = false;
    // The branch's URL-handler tool (run only when the file exists) and the
    // launch-agent tool.
    std::string UrlHandlerTool;
    std::string LaunchAgentTool;
    std::shared_ptr<TolvarExpress::Abstractions::IProcessRunner> Runner;
    std::shared_ptr<TolvarExpress::Abstractions::IClock> Clock;
    static Environment Current();
  };

  // TryRefreshUrlHandler, then TrySeedAutostart.
  static void Register(const TolvarExpress::State::InstallPaths& paths,
                       const std::shared_ptr<TolvarExpress::Core::ILogger>& logger,
                       const Environment& environment = Environment::Current());
  static void TryRefreshUrlHandler(const TolvarExpress::State::InstallPaths& paths,
                                   const std::shared_ptr<TolvarExpress::Core::ILogger>& logger,
                                   const Environment& environment = Environment::Current());
  static void TrySeedAutostart(const TolvarExpress::State::InstallPaths& paths,
                               const std::shared_ptr<TolvarExpress::Core::ILogger>& logger,
                               const Environment& environment = Environment::Current());
  // Undoes both registrations and deletes the bootstrapper bundle and the
  // install root. Never fails.
  static void Uninstall(const TolvarExpress::State::InstallPaths& paths,
                        const std::shared_ptr<TolvarExpress::Core::ILogger>& logger,
                        const Environment& environment = Environment::Current());

  // The login-start file: the launch agent on macOS, the autostart entry on Linux.
  static std::string LaunchAgentPath(const Environment& environment = Environment::Current());
  // The URL-handler desktop entry (Linux).
  static std::string UrlHandlerEntryPath(const Environment& environment = Environment::Current());

  static std::string BuildLaunchAgentPlist(std::string_view program_path);
  static std::string BuildAutostartEntry(std::string_view program_path);
  static std::string BuildUrlHandlerEntry(std::string_view program_path);

  // The five XML special characters as entities.
  static std::string EscapeXml(std::string_view text);
  // One Exec= argument of a desktop entry, quoted when it needs to be and
  // escaped so that a desktop-entry reader gets back exactly the text.
  // Core::ArgumentException for text that is not UTF-8.
  static std::string EscapeExecArgument(std::string_view argument);

  // Starts a tool with an argument list and does not wait; a failure to
  // start is logged with the program.
  static void RunDetached(const std::string& program, const std::vector<std::string>& arguments,
                          const std::shared_ptr<TolvarExpress::Core::ILogger>& logger,
                          const Environment& environment = Environment::Current());
  // Deletes a folder tree when it exists; a failure is logged with the path.
  static void TryDeleteDir(const std::string& path, const std::shared_ptr<TolvarExpress::Core::ILogger>& logger);

  static std::string displayNow(const TolvarExpress::Abstractions::IClock& clock);
};

}  // namespace Quarn::Tolvar
