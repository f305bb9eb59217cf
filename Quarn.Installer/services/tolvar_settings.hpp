#pragma once
// The installer's one source of configuration. The runtime configuration
// embedded in the installer is read once per process (the built-in one when
// none can be read); everything else is derived afresh on every call from it,
// the command line, the running executable's path, the home folder and the
// channel marker files in the install root. Nothing else is read from the
// environment, and nothing derived is cached. Every member may be called from
// any thread.
//
// On this platform the install root is Home/.local/share/Quarn and the
// installer's own place (the bootstrapper location) is the file
// InstallerBootstrapperFileName in it, so an installer started from there runs
// in place. Only where the platform switch says macOS does an installer
// inside a folder whose name ends in BundleSuffix count that folder as its
// bundle and place.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/content/http_client.hpp"
#include "engine/manifests/installer_runtime_config.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/update/tolvar_client.hpp"
#include "engine/versioning/channel_names.hpp"

namespace Quarn::Tolvar {

class TolvarSettings {
 public:
  static constexpr std::string_view UserLibraryFolderName = ".local";
  static constexpr std::string_view AppDataFolderName = "share";
  static constexpr std::string_view ProductFolderName = "Quarn";
  static constexpr std::string_view InstallerBootstrapperFileName = "quarn-installer";
  // The cut four characters after the marker's start keeps "<name>.app".
  static constexpr std::string_view BundleMarker = ".app/";
  static constexpr std::string_view BundleSuffix = ".app";
  // Relative to Home: the install root, so the default bootstrapper location
  // is the bootstrapper file of the install-root layout.
  static constexpr std::string_view DefaultBundleFolder = ".local/share/Quarn";

  static constexpr std::string_view ChannelFlagOne = "--beta";
  static constexpr std::string_view ChannelFlagTwo = "--dev";
  static constexpr std::string_view ChannelOneName = TolvarExpress::Versioning::SecondChannelName;
  static constexpr std::string_view ChannelTwoName = TolvarExpress::Versioning::ThirdChannelName;
  static constexpr std::string_view NoMarkerChannelName = TolvarExpress::Versioning::FirstChannelName;
  static constexpr std::string_view ChannelMarkerOne = "beta.channel";
  static constexpr std::string_view ChannelMarkerTwo = "dev.channel";

  static constexpr std::string_view RuntimeConfigResourceSuffix = ".runtime-config.json";
  // Where the build places the embedded document among the Qt resources.
  static constexpr std::string_view RuntimeConfigResourceFolder = ":/quarn";
  static constexpr std::string_view BuiltInBootstrapperFileName = "quarn-installer";
  static constexpr std::string_view BuiltInScheme = "https";
  // A setting of the build (QUARN_BUILTIN_SEED_HOSTS).
  static const std::array<std::string_view, 3> BuiltInSeedHosts;

  // The runtime configuration of this process, loaded at the first use.
  static const TolvarExpress::Manifests::InstallerRuntimeConfig& Runtime();
  // The embedded document, or the built-in configuration; never fails.
  static TolvarExpress::Manifests::InstallerRuntimeConfig LoadRuntime();
  // The first resource under folder (any depth) whose name ends with
  // RuntimeConfigResourceSuffix, ignoring case, read as UTF-8 (a byte-order
  // mark is skipped); the built-in configuration when there is none or it
  // cannot be read or parsed.
  static TolvarExpress::Manifests::InstallerRuntimeConfig LoadRuntimeFrom(std::string_view folder);
  static TolvarExpress::Manifests::InstallerRuntimeConfig BuiltInRuntime();

  static std::vector<std::string> SeedHosts();
  // The home folder as the platform reports it.
  static std::string Home();
  static std::string Root();
  static std::string RootFor(std::string_view home);

  // The bootstrapper location of this process.
  static std::string MacBootstrapperBundle();
  // The bootstrapper location for an executable path: on macOS the enclosing
  // bundle (BundleMarker) or the executable itself when it is a bundle
  // (BundleSuffix); elsewhere, and for any other path, the default location
  // under home.
  static std::string BootstrapperLocationFor(const std::optional<std::string>& executable_path,
                                             std::string_view home);
  static std::string BootstrapperFileName() { return std::string(InstallerBootstrapperFileName); }
  // The folder under which this process runs in place: on macOS its bundle
  // when it runs inside one, else the install root (the default bootstrapper
  // location lies in it).
  static std::string InstallProbePath();
  static std::string InstallProbePathFor(const std::optional<std::string>& executable_path, std::string_view home);

  // The channel of this process: a channel flag, else a marker file, else the
  // runtime default. Never fails because of the marker files.
  static std::string Channel();
  static std::string ChannelFor(const std::vector<std::string>& arguments, std::string_view root,
                                const TolvarExpress::Manifests::InstallerRuntimeConfig& runtime);
  // The channel a marker file in the root names, else NoMarkerChannelName;
  // raises the platform's error when the file system fails.
  static std::string ChannelFromRootMarker();
  static std::string ChannelFromRootMarker(std::string_view root);

  // A new layout for Root with the bootstrapper location of this process.
  static TolvarExpress::State::InstallPaths Paths();

  // New release-client options from the runtime configuration: its seed
  // hosts, its pinned keys decoded from Base64, the locale's region and its
  // scheme. A pinned key that is not Base64 raises Core::FormatException.
  static TolvarExpress::Engine::TolvarClientOptions ClientOptions();
  static TolvarExpress::Engine::TolvarClientOptions ClientOptionsFor(
      const TolvarExpress::Manifests::InstallerRuntimeConfig& runtime);

  // A new HTTP client: the one way the installer makes one. Its requests
  // carry no header of the installer's own (only the byte range of a
  // resumed download).
  static std::shared_ptr<TolvarExpress::Content::HttpClient> NewHttpClient();

  // The two-letter region of the current locale, or none.
  static std::optional<std::string> TryGetRegion();
};

}  // namespace Quarn::Tolvar
