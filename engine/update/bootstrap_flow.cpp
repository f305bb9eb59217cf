/*
 * Carries a run from the install lock to one of two ends: a swapped and relaunched bootstrapper,
 * or content brought up to date. After recovery and cleanup the recorded version is compared with
 * the offered one, and a newer offer with an artifact for this platform takes the self-update
 * branch, which returns before any content is touched. Otherwise the content path runs, and the
 * offered version is recorded once it has succeeded. The state file links one run to the next: the
 * version written before the relaunch keeps the successor from updating itself again.
 */
#include "engine/update/bootstrap_flow.hpp"

#include <utility>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/ascii_case.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/locking/install_lock.hpp"
#include "engine/update/monolith_installer.hpp"
#include "engine/update/update_engine.hpp"
#include "engine/versioning/package_version.hpp"

namespace TolvarExpress::Engine {

using Manifests::ArtifactRef;
using Manifests::BootstrapperManifest;
using Manifests::LocalInstallState;
using Versioning::PackageVersion;

BootstrapFlow::BootstrapFlow(State::InstallPaths paths, std::shared_ptr<Abstractions::IContentSource> content,
                             State::StateStore store, Transaction::RecoveryService recovery,
                             std::shared_ptr<IBootstrapperUpdater> self_updater,
                             std::shared_ptr<Abstractions::IProcessRunner> process_runner,
                             std::shared_ptr<Core::ILogger> log, std::shared_ptr<Abstractions::IClock> clock,
                             std::shared_ptr<Abstractions::IArchiveExtractor> extractor, UpdateSeams seams)
    : paths_(std::move(paths)),
      content_(std::move(content)),
      store_(std::move(store)),
      recovery_(std::move(recovery)),
      self_updater_(std::move(self_updater)),
      process_runner_(process_runner ? std::move(process_runner) : Abstractions::SystemProcessRunner::Instance()),
      log_(log ? std::move(log) : Core::NullLogger::Instance()),
      clock_(clock ? std::move(clock) : Abstractions::SystemClock::Instance()),
      extractor_(extractor ? std::move(extractor) : Abstractions::DittoArchiveExtractor::Instance()),
      seams_(std::move(seams)) {
  // Tests the member, since the parameter has been moved from. The other constructor turns a null
  // SelfUpdater into a null here, so it fails on this line too and not at the first CleanupOld.
  if (!self_updater_) throw Core::ArgumentException("A bootstrap flow needs a self-updater");
}

BootstrapFlow::BootstrapFlow(State::InstallPaths paths, std::shared_ptr<Abstractions::IContentSource> content,
                             State::StateStore store, Transaction::RecoveryService recovery,
                             std::shared_ptr<SelfUpdater> self_updater,
                             std::shared_ptr<Abstractions::IProcessRunner> process_runner,
                             std::shared_ptr<Core::ILogger> log, std::shared_ptr<Abstractions::IClock> clock,
                             std::shared_ptr<Abstractions::IArchiveExtractor> extractor, UpdateSeams seams)
    : BootstrapFlow(std::move(paths), std::move(content), std::move(store), std::move(recovery),
                    self_updater ? std::make_shared<SelfUpdaterSteps>(std::move(self_updater)) : nullptr,
                    std::move(process_runner), std::move(log), std::move(clock), std::move(extractor),
                    std::move(seams)) {}

bool BootstrapFlow::NeedsBootstrapperUpdate(const std::optional<std::string_view>& current,
                                            const std::optional<std::string_view>& target) {
  if (!current && !target) return false;
  // Comes before parsing so that a text that is no version still settles: once "nightly" is
  // recorded, an offer of "nightly" stops here, while the parse below would ask for an update on
  // every run.
  if (current && target && Core::EqualsIgnoreCase(*current, *target)) return false;
  std::optional<PackageVersion> from = current ? PackageVersion::TryParse(*current) : std::nullopt;
  if (!from) return true;
  std::optional<PackageVersion> to = target ? PackageVersion::TryParse(*target) : std::nullopt;
  if (!to) return true;
  // "1.0.0+a" against "1.0.0+b" gets this far, as the texts differ, and yields false because their
  // precedence is the same.
  return *to > *from;
}

std::optional<ArtifactRef> BootstrapFlow::PlatformArtifact(const BootstrapperManifest& manifest) {
  if (IsMac()) return manifest.MacFull;
  if (manifest.Full.Key.empty()) return std::nullopt;
  return manifest.Full;
}

BootstrapOutcome BootstrapFlow::Run(const Manifests::ReleaseManifest& release,
                                    const std::optional<BootstrapperManifest>& bootstrapper,
                                    const std::vector<std::string>& arguments,
                                    const std::optional<BootstrapOptions>& options, const UpdateProgressSink& progress,
                                    std::stop_token token) {
  const BootstrapOptions run_options = options.value_or(BootstrapOptions{});
  // Taken before recovery, so that the open transaction of another run is not treated as an
  // interrupted one. As a local object the lock is also let go when a later step throws.
  Locking::InstallLock lock = Locking::InstallLock::Acquire(paths_, run_options.LockTimeout);

  recovery_.RecoverPending();
  self_updater_->CleanupOld();

  LocalInstallState state = store_.Read();
  if (bootstrapper) {
    std::optional<ArtifactRef> artifact = PlatformArtifact(*bootstrapper);
    if (artifact && NeedsBootstrapperUpdate(state.BootstrapperVersion, bootstrapper->Version)) {
      log_->Information(SelfUpdateTemplate,
                        {{"Recorded", state.BootstrapperVersion}, {"Offered", bootstrapper->Version}});
      self_updater_->Prepare(*artifact, progress, token);
      self_updater_->Swap();
      // Read afresh instead of reusing the copy from before the download. The write has to precede
      // Relaunch: a successor that found the old version recorded would update itself again.
      LocalInstallState swapped = store_.Read();
      swapped.BootstrapperVersion = bootstrapper->Version;
      store_.Write(swapped, token);
      const int pid = self_updater_->Relaunch(*process_runner_, arguments);
      // The successor may already be waiting for this lock, so it is released before the process
      // id is judged.
      lock.Dispose();
      if (pid <= 0) throw Abstractions::TolvarException(std::string(RelaunchStartedNothingMessage));
      return BootstrapOutcome::Relaunched;
    }
  }

  UpdateOptions update_options;
  update_options.AllowRollback = run_options.AllowRollback;
  const UpdateOutcome outcome = UpdateContent(release, update_options, progress, token);

  // A content failure has thrown by now and so leaves the recorded version alone. The state is
  // read again because the content path works on the same store, and writing the earlier copy
  // could undo its changes. An offer of "0.9.0" over a recorded "1.0.0" is written too; one that
  // differs only in case is not.
  if (bootstrapper) {
    LocalInstallState updated = store_.Read();
    if (!Core::EqualsIgnoreCase(updated.BootstrapperVersion, bootstrapper->Version)) {
      updated.BootstrapperVersion = bootstrapper->Version;
      store_.Write(updated, token);
    }
  }
  return outcome == UpdateOutcome::Updated ? BootstrapOutcome::Updated : BootstrapOutcome::UpToDate;
}

UpdateOutcome BootstrapFlow::UpdateContent(const Manifests::ReleaseManifest& release, const UpdateOptions& options,
                                           const UpdateProgressSink& progress, std::stop_token token) {
  // An override replaces the content path of both platforms.
  if (seams_.ContentPathOverride) return seams_.ContentPathOverride(release, options, progress, token);
  if (IsMac()) {
    MonolithInstaller installer(paths_, store_, content_, std::make_shared<Transaction::RecoveryService>(recovery_),
                                extractor_, log_, clock_, seams_);
    return installer.Update(release, options, progress, std::move(token));
  }
  UpdateEngine engine(paths_, content_, store_, recovery_, log_, clock_, seams_);
  return engine.Update(release, options, progress, std::move(token)).Outcome;
}

}  // namespace TolvarExpress::Engine
