#pragma once
// One run of the bootstrapper against a resolved release. Under the install
// lock, held from before recovery until the run returns or fails, it finishes
// or rolls back interrupted transactions, deletes the bootstrapper kept from
// an earlier swap, and then either replaces and relaunches the bootstrapper
// (when the bootstrapper manifest offers a newer version for this platform)
// or brings the content up to date and records the offered bootstrapper
// version. With BootstrapOutcome::Relaunched the caller exits: its successor
// is running and takes the lock once this run has let it go.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/archive_extractor.hpp"
#include "engine/abstractions/clock.hpp"
#include "engine/abstractions/content_source.hpp"
#include "engine/abstractions/process_runner.hpp"
#include "engine/core/logger.hpp"
#include "engine/manifests/artifact_ref.hpp"
#include "engine/manifests/bootstrapper_manifest.hpp"
#include "engine/manifests/release_manifest.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/update/platform_switch.hpp"
#include "engine/update/self_updater.hpp"
#include "engine/update/update_options.hpp"
#include "engine/update/update_progress.hpp"
#include "engine/update/update_seams.hpp"
#include "engine/update/update_result.hpp"

namespace TolvarExpress::Engine {

// Logged (information) before a self-update; values: the recorded version
// (empty on a fresh install) and the offered one.
inline constexpr std::string_view SelfUpdateTemplate = "Updating the bootstrapper from {Recorded} to {Offered}";
// Raised when the successor bootstrapper was put in place and its version
// recorded, but starting it started no process: the caller must not exit as
// if it were running. The next start runs the new bootstrapper normally.
inline constexpr std::string_view RelaunchStartedNothingMessage =
    "The updated bootstrapper is in place but no process of it could be started";

struct BootstrapOptions {
  // Passed on as UpdateOptions::AllowRollback.
  bool AllowRollback = false;
  // How long the run may wait for the install lock.
  std::chrono::milliseconds LockTimeout{std::chrono::seconds(30)};

  friend bool operator==(const BootstrapOptions&, const BootstrapOptions&) = default;
};

enum class BootstrapOutcome : std::int32_t {
  Relaunched = 0,  // the bootstrapper was replaced and its successor started; the caller exits
  Updated = 1,     // a content update was committed
  UpToDate = 2,    // no content transaction was committed
};

// The self-update steps as the flow drives them, in this order on a
// self-update: Prepare (download into the new slot), Swap (new one in place,
// previous one kept in the old slot), Relaunch (start the successor with the
// forwarded arguments; its process id, -1 when nothing was started).
// CleanupOld runs on every run and deletes what the old slot keeps.
class IBootstrapperUpdater {
 public:
  virtual ~IBootstrapperUpdater() = default;
  virtual void CleanupOld() = 0;
  virtual void Prepare(const Manifests::ArtifactRef& artifact, const UpdateProgressSink& progress,
                       std::stop_token token) = 0;
  virtual void Swap() = 0;
  virtual int Relaunch(Abstractions::IProcessRunner& runner, const std::vector<std::string>& arguments) = 0;
};

// The self-updater behind the flow's steps.
class SelfUpdaterSteps final : public IBootstrapperUpdater {
 public:
  explicit SelfUpdaterSteps(std::shared_ptr<SelfUpdater> updater) : updater_(std::move(updater)) {}
  void CleanupOld() override { updater_->CleanupOld(); }
  void Prepare(const Manifests::ArtifactRef& artifact, const UpdateProgressSink& progress,
               std::stop_token token) override {
    updater_->Prepare(artifact, progress, std::move(token));
  }
  void Swap() override { updater_->Swap(); }
  int Relaunch(Abstractions::IProcessRunner& runner, const std::vector<std::string>& arguments) override {
    return updater_->Relaunch(runner, arguments);
  }

 private:
  std::shared_ptr<SelfUpdater> updater_;
};

class BootstrapFlow {
 public:
  // Brings the installed content up to date: the monolith installer on
  // macOS, the package update engine elsewhere. Returns whether a
  // transaction was committed.
  using ContentPath = Engine::ContentPath;

  // log, clock and extractor fall back to the shared defaults when null, the
  // process runner to the system's.
  BootstrapFlow(State::InstallPaths paths, std::shared_ptr<Abstractions::IContentSource> content,
                State::StateStore store, Transaction::RecoveryService recovery,
                std::shared_ptr<SelfUpdater> self_updater,
                std::shared_ptr<Abstractions::IProcessRunner> process_runner,
                std::shared_ptr<Core::ILogger> log = nullptr, std::shared_ptr<Abstractions::IClock> clock = nullptr,
                std::shared_ptr<Abstractions::IArchiveExtractor> extractor = nullptr, UpdateSeams seams = {});
  // The same over any implementation of the self-update steps (tests).
  BootstrapFlow(State::InstallPaths paths, std::shared_ptr<Abstractions::IContentSource> content,
                State::StateStore store, Transaction::RecoveryService recovery,
                std::shared_ptr<IBootstrapperUpdater> self_updater,
                std::shared_ptr<Abstractions::IProcessRunner> process_runner,
                std::shared_ptr<Core::ILogger> log = nullptr, std::shared_ptr<Abstractions::IClock> clock = nullptr,
                std::shared_ptr<Abstractions::IArchiveExtractor> extractor = nullptr, UpdateSeams seams = {});

  // The one platform switch, shared with the self-updater: selects the
  // bootstrapper artifact (MacFull or Full) and the content path.
  static bool IsMac() noexcept { return PlatformSwitch::IsMac(); }

  // The run, in order: lock (options.LockTimeout; its timeout error ends the
  // run before anything else), recovery, CleanupOld, then the self-update or
  // the content update with the version recording. arguments are forwarded to
  // a relaunched successor (the program path excluded). Errors propagate
  // unchanged after the lock is released; a relaunch that starts no process
  // raises TolvarException with RelaunchStartedNothingMessage once the new
  // version is recorded.
  BootstrapOutcome Run(const Manifests::ReleaseManifest& release,
                       const std::optional<Manifests::BootstrapperManifest>& bootstrapper,
                       const std::vector<std::string>& arguments, const std::optional<BootstrapOptions>& options,
                       const UpdateProgressSink& progress, std::stop_token token);

  // Whether a bootstrapper of version target should replace one of version
  // current (none: no version). Equal texts (ASCII case ignored) never do; a
  // current or target that is not a version always does; otherwise only a
  // target of higher precedence (build metadata ignored) does.
  static bool NeedsBootstrapperUpdate(const std::optional<std::string_view>& current,
                                      const std::optional<std::string_view>& target);

 private:
  // The platform's bootstrapper artifact of the manifest, none when it has
  // none (a Full without key counts as none).
  static std::optional<Manifests::ArtifactRef> PlatformArtifact(const Manifests::BootstrapperManifest& manifest);
  UpdateOutcome UpdateContent(const Manifests::ReleaseManifest& release, const UpdateOptions& options,
                              const UpdateProgressSink& progress, std::stop_token token);

  State::InstallPaths paths_;
  std::shared_ptr<Abstractions::IContentSource> content_;
  State::StateStore store_;
  Transaction::RecoveryService recovery_;
  std::shared_ptr<IBootstrapperUpdater> self_updater_;
  std::shared_ptr<Abstractions::IProcessRunner> process_runner_;
  std::shared_ptr<Core::ILogger> log_;
  std::shared_ptr<Abstractions::IClock> clock_;
  std::shared_ptr<Abstractions::IArchiveExtractor> extractor_;
  UpdateSeams seams_;
};

}  // namespace TolvarExpress::Engine
