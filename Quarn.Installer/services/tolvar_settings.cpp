/*
 * Answers where the product lives on this machine and how its client is set up: install root,
 * installer location, release channel, seed hosts and pinned keys. Most answers come in pairs, a
 * function that takes its inputs as parameters and a short one that feeds it the real home folder,
 * command line and runtime configuration. That configuration is read from the embedded resources
 * once per process, with built-in values as the fallback. Paths and ClientOptions gather the
 * results for the engine.
 */
#include "Quarn.Installer/services/tolvar_settings.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Quarn.Installer/services/command_line.hpp"
#include "engine/content/mirror_resolver.hpp"
#include "engine/crypto/base64.hpp"
#include "engine/core/ascii_case.hpp"
#include "engine/manifests/json_value.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/update/platform_switch.hpp"

namespace Quarn::Tolvar {

namespace M = TolvarExpress::Manifests;
namespace fs = std::filesystem;

const std::array<std::string_view, 3> TolvarSettings::BuiltInSeedHosts = {
    QUARN_BUILTIN_SEED_HOST_0, QUARN_BUILTIN_SEED_HOST_1, QUARN_BUILTIN_SEED_HOST_2};

namespace {

using TolvarExpress::Core::EqualsIgnoreCase;

// Tries each start that leaves room for the needle and returns the first match: 5 characters in a
// text of 7 are tried at offsets 0 to 2.
size_t FindIgnoringCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (EqualsIgnoreCase(text.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

const M::InstallerRuntimeConfig& TolvarSettings::Runtime() {
  // Loaded by the first caller and kept for the life of the process, so the returned reference
  // stays valid; C++ makes this initialisation thread-safe.
  static const M::InstallerRuntimeConfig runtime = LoadRuntime();
  return runtime;
}

M::InstallerRuntimeConfig TolvarSettings::LoadRuntime() { return LoadRuntimeFrom(RuntimeConfigResourceFolder); }

M::InstallerRuntimeConfig TolvarSettings::LoadRuntimeFrom(std::string_view folder) {
  try {
    QDirIterator it(QString::fromUtf8(folder.data(), static_cast<qsizetype>(folder.size())),
                    QDir::Files, QDirIterator::Subdirectories);
    std::vector<std::string> names;
    while (it.hasNext()) names.push_back(it.next().toStdString());
    // The listing order of resources is not specified; the first by name is
    // the same one on every run.
    std::sort(names.begin(), names.end());
    // Only the first name with the right suffix counts. If that file can't be opened or parsed,
    // the loop ends and the built-in configuration is used; later candidates are not tried.
    for (const auto& name : names) {
      if (!EndsWithIgnoringCase(name, RuntimeConfigResourceSuffix)) continue;
      QFile file(QString::fromStdString(name));
      if (!file.open(QIODevice::ReadOnly)) break;
      QByteArray bytes = file.readAll();
      // A view into bytes, which must stay alive until the parse is done.
      std::string_view text = M::SkipByteOrderMark(std::string_view(bytes.constData(), bytes.size()));
      if (auto parsed = M::TolvarJson::Deserialize<M::InstallerRuntimeConfig>(text)) return *parsed;
      break;
    }
  } catch (...) {
    // Any failure means the built-in configuration.
  }
  return BuiltInRuntime();
}

M::InstallerRuntimeConfig TolvarSettings::BuiltInRuntime() {
  M::InstallerRuntimeConfig runtime;
  for (auto host : BuiltInSeedHosts) runtime.SeedHosts.emplace_back(host);
  runtime.BootstrapperFileName = std::string(BuiltInBootstrapperFileName);
  runtime.DefaultChannel = std::string(NoMarkerChannelName);
  runtime.Scheme = std::string(BuiltInScheme);
  return runtime;
}

std::vector<std::string> TolvarSettings::SeedHosts() { return Runtime().SeedHosts; }

// Asked anew on each call, unlike Runtime(), so Root() and the paths built on it follow the
// current home folder.
std::string TolvarSettings::Home() { return QDir::homePath().toStdString(); }

std::string TolvarSettings::Root() { return RootFor(Home()); }

std::string TolvarSettings::RootFor(std::string_view home) {
  return (fs::path(home) / UserLibraryFolderName / AppDataFolderName / ProductFolderName).string();
}

std::string TolvarSettings::MacBootstrapperBundle() {
  return BootstrapperLocationFor(CommandLine::ExecutablePath(), Home());
}

std::string TolvarSettings::BootstrapperLocationFor(const std::optional<std::string>& executable_path,
                                                    std::string_view home) {
  // Only macOS has application bundles: elsewhere a folder named like one is
  // an ordinary folder, and the installer's place is always the install
  // root's installer file.
  if (TolvarExpress::Engine::PlatformSwitch::IsMac() && executable_path && !executable_path->empty()) {
    const std::string& path = *executable_path;
    // The first match is the outermost bundle when one bundle sits inside another.
    size_t marker = FindIgnoringCase(path, BundleMarker);
    // Keeps the path up to and including the marker's first four characters: a marker found at
    // offset 10 gives the first 14 characters.
    if (marker != std::string_view::npos) return path.substr(0, marker + 4);
    // The path names the bundle itself, with nothing after it for the marker to match.
    if (EndsWithIgnoringCase(path, BundleSuffix)) return path;
  }
  return (fs::path(home) / DefaultBundleFolder / InstallerBootstrapperFileName).string();
}

std::string TolvarSettings::InstallProbePath() { return InstallProbePathFor(CommandLine::ExecutablePath(), Home()); }

std::string TolvarSettings::InstallProbePathFor(const std::optional<std::string>& executable_path,
                                                std::string_view home) {
  // Finds out whether the installer sits somewhere other than its default place. The comparison
  // below is between strings, so another spelling of the default place counts as a different one.
  const std::string location = BootstrapperLocationFor(executable_path, home);
  const std::string default_location =
      (fs::path(home) / DefaultBundleFolder / InstallerBootstrapperFileName).string();
  // The default place stands for a normal installation, which is probed at the install root; any
  // other bundle is probed where it is.
  return location == default_location ? RootFor(home) : location;
}

std::string TolvarSettings::Channel() { return ChannelFor(CommandLine::Arguments(), Root(), Runtime()); }

std::string TolvarSettings::ChannelFor(const std::vector<std::string>& arguments, std::string_view root,
                                       const M::InstallerRuntimeConfig& runtime) {
  // Flags match whole arguments, case included. They come before the root's marker, which comes
  // before the configured default; when both flags are given, the first one tested wins.
  auto has = [&](std::string_view flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
  if (has(ChannelFlagOne)) return std::string(ChannelOneName);
  if (has(ChannelFlagTwo)) return std::string(ChannelTwoName);
  try {
    std::string marked = ChannelFromRootMarker(root);
    // NoMarkerChannelName means that the root made no choice, so the configured default decides,
    // which may be another channel.
    if (marked != NoMarkerChannelName) return marked;
  } catch (...) {
    // An unreadable root selects the default channel.
  }
  return runtime.DefaultChannel;
}

std::string TolvarSettings::ChannelFromRootMarker() { return ChannelFromRootMarker(Root()); }

std::string TolvarSettings::ChannelFromRootMarker(std::string_view root) {
  auto exists = [&](std::string_view name) {
    std::error_code error;
    bool found = fs::exists(fs::path(root) / name, error);
    // A file that does not exist is not an error here, so a missing root simply has no marker.
    // Errors such as a folder that may not be searched are thrown, and ChannelFor turns them into
    // the default channel.
    if (error) throw std::system_error(error);
    return found;
  };
  return TolvarExpress::Core::TranslateSystemErrors([&] {
    // Marker one wins when both files exist.
    if (exists(ChannelMarkerOne)) return std::string(ChannelOneName);
    if (exists(ChannelMarkerTwo)) return std::string(ChannelTwoName);
    return std::string(NoMarkerChannelName);
  });
}

TolvarExpress::State::InstallPaths TolvarSettings::Paths() {
  return TolvarExpress::State::InstallPaths(Root(), BootstrapperFileName(), std::nullopt, MacBootstrapperBundle());
}

TolvarExpress::Engine::TolvarClientOptions TolvarSettings::ClientOptions() { return ClientOptionsFor(Runtime()); }

TolvarExpress::Engine::TolvarClientOptions TolvarSettings::ClientOptionsFor(const M::InstallerRuntimeConfig& runtime) {
  TolvarExpress::Crypto::KeyMap keys;
  // The configuration holds the keys as Base64 text, while the client takes the decoded bytes
  // under the same ids.
  for (const auto& [id, key] : runtime.PinnedKeys) keys[id] = TolvarExpress::Crypto::Base64::Decode(key);
  TolvarExpress::Engine::TolvarClientOptions options;
  options.SeedHosts = runtime.SeedHosts;
  options.PinnedKeys = std::move(keys);
  options.Region = TryGetRegion();
  options.Scheme = runtime.Scheme;
  return options;
}

std::shared_ptr<TolvarExpress::Content::HttpClient> TolvarSettings::NewHttpClient() {
  // Each call makes a separate client, owned by whoever holds the pointer.
  return std::make_shared<TolvarExpress::Content::HttpClient>();
}

// The region is optional: a failed lookup leaves it unset instead of stopping ClientOptionsFor.
std::optional<std::string> TolvarSettings::TryGetRegion() {
  try {
    return TolvarExpress::Content::MirrorResolver::CurrentRegion();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace Quarn::Tolvar
