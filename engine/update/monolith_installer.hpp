#pragma once
// Installs a release whose application ships as one archived bundle (the
// monolith): refuses an unwanted rollback, does nothing when the recorded
// install already has the release's bundle, and otherwise downloads the
// archive into a fresh transaction's staged folder, unpacks it and commits a
// single folder replacement together with the new install state. A run either
// changes nothing on disk before its transaction folder exists, or leaves
// that folder to the commit (or, after a failure or crash, to the next run's
// recovery). Nothing is caught here: every failure reaches the caller.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/abstractions/archive_extractor.hpp"
#include "engine/abstractions/clock.hpp"
#include "engine/abstractions/content_source.hpp"
#include "engine/core/logger.hpp"
#include "engine/manifests/local_install_state.hpp"
#include "engine/manifests/release_manifest.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/update/update_options.hpp"
#include "engine/update/update_progress.hpp"
#include "engine/update/update_seams.hpp"
#include "engine/update/update_result.hpp"

namespace TolvarExpress::Engine {

// The install state records the application bundle as this one package.
inline constexpr std::string_view MonolithPackageName = "application-bundle";
inline constexpr std::string_view MonolithArchiveFileName = "application.zip";
inline constexpr std::string_view MonolithUnpackDirName = "unpacked";
// MacReleaseMessageOpening + release id + one of the two closings.
inline constexpr std::string_view MacReleaseMessageOpening = "The release ";
inline constexpr std::string_view NoMacAppMessageClosing = " has no macOS application";
inline constexpr std::string_view NoMacLaunchMessageClosing = " has no macOS launch specification";
// BundleMissingOpening + release id + BundleMissingMiddle + bundle name +
// Abstractions::NotFoundSuffix.
inline constexpr std::string_view BundleMissingOpening = "The application archive of release ";
inline constexpr std::string_view BundleMissingMiddle = " holds no bundle folder '";

// Log templates.
inline constexpr std::string_view MonolithUpToDateLog = "Application {Version} ({Hash}) is already installed";
inline constexpr std::string_view MonolithDownloadLog = "Downloading application {Version} ({Size} bytes)";
inline constexpr std::string_view MonolithCommitLog = "Installing release {ReleaseId}";

std::string BundleMissingMessage(std::string_view release_id, std::string_view bundle_name);

class MonolithInstaller {
 public:
  // extractor is required; logger and clock may be null (no logging, the
  // system clock).
  MonolithInstaller(State::InstallPaths paths, State::StateStore store,
                    std::shared_ptr<Abstractions::IContentSource> content,
                    std::shared_ptr<Transaction::RecoveryService> recovery,
                    std::shared_ptr<Abstractions::IArchiveExtractor> extractor,
                    std::shared_ptr<Core::ILogger> logger = nullptr,
                    std::shared_ptr<Abstractions::IClock> clock = nullptr, UpdateSeams seams = {});

  // Brings the install root to the release's application bundle. Options and
  // progress may be absent.
  UpdateOutcome Update(const Manifests::ReleaseManifest& release, const std::optional<UpdateOptions>& options,
                       const UpdateProgressSink& progress, std::stop_token token);

  // True when the state records the monolith with this version and archive
  // hash (letter case ignored in both) and a folder exists at bundle_path.
  static bool IsAlreadyInstalled(const Manifests::LocalInstallState& state, const Manifests::MonolithRef& monolith,
                                 const std::string& bundle_path);

  // The first 12 characters of a hash (the whole text when shorter), for logs.
  static std::string Short(std::string_view hash);

  // The content-to-update progress adapter for the archive download.
  static Engine::DownloadProgressAdapter DownloadProgressAdapter(UpdateProgressSink sink, std::int64_t declared_size);

 private:
  State::InstallPaths paths_;
  State::StateStore store_;
  std::shared_ptr<Abstractions::IContentSource> content_;
  std::shared_ptr<Transaction::RecoveryService> recovery_;
  std::shared_ptr<Abstractions::IArchiveExtractor> extractor_;
  std::shared_ptr<Core::ILogger> logger_;
  std::shared_ptr<Abstractions::IClock> clock_;
  UpdateSeams seams_;
};

}  // namespace TolvarExpress::Engine
