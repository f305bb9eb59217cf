/*
 * Turns a release's launch specification into a start description. The specification is picked by
 * platform, its program path is resolved under the install root, and the arguments are assembled
 * once before the platform branch decides where they go.
 */
#include "Quarn.Installer/Tolvar/launch_start_info.hpp"

#include <algorithm>
#include <filesystem>

#include "engine/core/exceptions.hpp"
#include "engine/fs/safe_path.hpp"
#include "engine/update/platform_switch.hpp"

namespace Quarn::Tolvar {

using TolvarExpress::Abstractions::ProcessStartSpec;

ProcessStartSpec LaunchStartInfo::Build(const TolvarExpress::Manifests::ReleaseManifest& release,
                                        const TolvarExpress::State::InstallPaths& paths,
                                        const std::vector<std::string>& installer_arguments) {
  // The match is exact and case-sensitive; several matches still add the flag once.
  bool forward = std::any_of(installer_arguments.begin(), installer_arguments.end(),
                             [](const std::string& argument) { return argument == ForwardedAppFlag; });
  bool is_mac = TolvarExpress::Engine::PlatformSwitch::IsMac();
  const auto& launch = is_mac ? release.MacLaunch : release.Launch;
  // Has to precede every use of launch; the other platform's specification is no substitute.
  if (!launch) throw TolvarExpress::Core::InvalidOperationException(std::string(NoLaunchSpecMessage));

  std::string program = TolvarExpress::Fs::SafePath::ResolveUnder(paths.Root(), launch->Bin);
  std::vector<std::string> launch_arguments = launch->Args;
  if (forward) launch_arguments.emplace_back(ForwardedAppFlag);

  ProcessStartSpec spec;
  if (is_mac) {
    spec.FileName = std::string(AppOpenTool);
    spec.Arguments = {std::string(AppOpenBundleFlag), program};
    // Without arguments the separator is left out too, so the command ends at the bundle path.
    if (!launch_arguments.empty()) {
      spec.Arguments.emplace_back(AppOpenArgsSeparator);
      spec.Arguments.insert(spec.Arguments.end(), launch_arguments.begin(), launch_arguments.end());
    }
  } else {
    spec.FileName = program;
    spec.Arguments = std::move(launch_arguments);
    spec.WorkingDirectory = std::filesystem::path(program).parent_path().string();
  }
  return spec;
}

}  // namespace Quarn::Tolvar
