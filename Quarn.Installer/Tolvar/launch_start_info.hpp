#pragma once
// How the installer starts the installed application once the install is up
// to date. Off macOS the program the release names is started directly; on
// macOS its bundle is opened with the system's application-opening tool. The
// engine's one platform switch picks the branch, so both are built and tested
// everywhere.

#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/process_runner.hpp"
#include "engine/manifests/release_manifest.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/update/self_updater.hpp"

namespace Quarn::Tolvar {

// An installer argument handed on to the launched application as its last
// argument.
inline constexpr std::string_view ForwardedAppFlag = "--app-debug";

// The application-opening tool, the argument before the bundle path and the
// one before the application's own arguments (macOS branch): the same tool and
// form the self-updater relaunches the installer with.
inline constexpr std::string_view AppOpenTool = TolvarExpress::Engine::LauncherTool;
inline constexpr std::string_view AppOpenBundleFlag = TolvarExpress::Engine::LauncherBundleFlag;
inline constexpr std::string_view AppOpenArgsSeparator = TolvarExpress::Engine::LauncherArgsSeparator;

// Opening of the error for a release that names nothing to launch here.
inline constexpr std::string_view NoLaunchSpecMessage = "The release names no application to launch on this platform.";

class LaunchStartInfo {
 public:
  // The start description for release under paths' root. installer_arguments
  // is the installer's whole command line (program path included); when any of
  // them is ForwardedAppFlag, the flag follows the release's own arguments.
  //   Core::InvalidOperationException   the release has no launch
  //                                     specification for this platform
  //                                     (Launch; MacLaunch on macOS)
  //   UnsafePathException               its Bin leaves the install root
  static TolvarExpress::Abstractions::ProcessStartSpec Build(
      const TolvarExpress::Manifests::ReleaseManifest& release, const TolvarExpress::State::InstallPaths& paths,
      const std::vector<std::string>& installer_arguments);
};

}  // namespace Quarn::Tolvar
