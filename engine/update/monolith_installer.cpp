/*
 * Turns one release manifest into at most one folder replacement, committed through a transaction
 * journal. Update runs straight down: recovery, the state read, the refusals and the up-to-date
 * check come first, then the control folders, download, unpacking and commit. The state read after
 * recovery feeds the rollback check, the up-to-date check and the bootstrapper version carried
 * forward. One transaction id joins the staged files to the journal that describes them. The new
 * install state is not written here but travels in the journal, so the bundle and its record reach
 * the runner together.
 */
#include "engine/update/monolith_installer.hpp"

#include <filesystem>
#include <system_error>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/ascii_case.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/safe_path.hpp"
#include "engine/transaction/staging_area.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/update/artifact_download.hpp"
#include "engine/update/rollback_guard.hpp"
#include "engine/update/transaction_id.hpp"

namespace TolvarExpress::Engine {

namespace stdfs = std::filesystem;
using Abstractions::TolvarException;

namespace {

constexpr std::size_t ShortHashLength = 12;

}  // namespace

// The middle part ends with an opening quote that the suffix closes: "r2" and "Other.app" give
// "The application archive of release r2 holds no bundle folder 'Other.app'".
std::string BundleMissingMessage(std::string_view release_id, std::string_view bundle_name) {
  return std::string(BundleMissingOpening) + std::string(release_id) + std::string(BundleMissingMiddle) +
         std::string(bundle_name) + std::string(Abstractions::NotFoundSuffix);
}

MonolithInstaller::MonolithInstaller(State::InstallPaths paths, State::StateStore store,
                                     std::shared_ptr<Abstractions::IContentSource> content,
                                     std::shared_ptr<Transaction::RecoveryService> recovery,
                                     std::shared_ptr<Abstractions::IArchiveExtractor> extractor,
                                     std::shared_ptr<Core::ILogger> logger,
                                     std::shared_ptr<Abstractions::IClock> clock, UpdateSeams seams)
    : paths_(std::move(paths)),
      store_(std::move(store)),
      content_(std::move(content)),
      recovery_(std::move(recovery)),
      extractor_(std::move(extractor)),
      logger_(logger ? std::move(logger) : Core::NullLogger::Instance()),
      clock_(clock ? std::move(clock) : Abstractions::SystemClock::Instance()),
      seams_(std::move(seams)) {
  // The checks read the members because the parameters of the same names have already been moved
  // from.
  if (!content_) throw Core::ArgumentException("A content source is required (content)");
  if (!recovery_) throw Core::ArgumentException("A recovery service is required (recovery)");
  if (!extractor_) throw Core::ArgumentException("An archive extractor is required (extractor)");
}

bool MonolithInstaller::IsAlreadyInstalled(const Manifests::LocalInstallState& state,
                                           const Manifests::MonolithRef& monolith, const std::string& bundle_path) {
  const auto* installed = state.Packages.Find(MonolithPackageName);
  // ManifestHash holds the archive's hash for this package, as Update records it. The folder test
  // comes last, so the disk is consulted only when the record matches; the folder's content is not
  // compared.
  return installed != nullptr && Core::EqualsIgnoreCase(installed->Version, monolith.Version) &&
         Core::EqualsIgnoreCase(installed->ManifestHash, monolith.Artifact.Hash) && Fs::FolderExists(bundle_path);
}

std::string MonolithInstaller::Short(std::string_view hash) {
  return std::string(hash.substr(0, ShortHashLength));
}

// The return type needs its Engine:: qualifier, because inside the class the plain name finds this
// function and not the type.
Engine::DownloadProgressAdapter MonolithInstaller::DownloadProgressAdapter(UpdateProgressSink sink,
                                                                  std::int64_t declared_size) {
  return Engine::DownloadProgressAdapter(std::move(sink), MonolithItem, declared_size);
}

UpdateOutcome MonolithInstaller::Update(const Manifests::ReleaseManifest& release,
                                        const std::optional<UpdateOptions>& given_options,
                                        const UpdateProgressSink& progress, std::stop_token token) {
  const UpdateOptions options = given_options.value_or(UpdateOptions{});

  // Recovery must come before the state is read, so that every decision below rests on what it
  // left behind and not on an interrupted run.
  recovery_->RecoverPending();
  const Manifests::LocalInstallState state = store_.Read();
  Report(progress, StartPhase);

  if (!release.MacApp)
    throw TolvarException(std::string(MacReleaseMessageOpening) + release.ReleaseId +
                          std::string(NoMacAppMessageClosing));
  if (!release.MacLaunch)
    throw TolvarException(std::string(MacReleaseMessageOpening) + release.ReleaseId +
                          std::string(NoMacLaunchMessageClosing));
  const Manifests::MonolithRef& app = *release.MacApp;

  // This runs before the up-to-date check, so a forbidden rollback is refused even when the
  // recorded bundle happens to match.
  CheckRollback(release, state, options.AllowRollback);

  const std::string bundle_path = paths_.ResolveContentPath(release.MacLaunch->Bin);
  if (IsAlreadyInstalled(state, app, bundle_path)) {
    logger_->Information(MonolithUpToDateLog, {{"Version", app.Version}, {"Hash", Short(app.Artifact.Hash)}});
    return UpdateOutcome::NoChange;
  }

  // The refusals above must stay ahead of this line: they promise an install root without a new
  // transaction folder.
  paths_.EnsureControlDirs();
  const std::string txn_id = NewTransactionId(*clock_);
  Transaction::StagingArea staging(paths_, txn_id);
  const std::string archive = staging.StagePathFor(MonolithArchiveFileName);

  logger_->Information(MonolithDownloadLog, {{"Version", app.Version}, {"Size", app.Artifact.Size}});
  Report(progress, DownloadPhase, MonolithItem, app.Artifact.Size);
  // The cap is the stated size when there is one, otherwise the option: 30 stated gives 30, while
  // 0 stated with an option of 1000 gives 1000.
  DownloadArtifact(*content_, app.Artifact, archive, DownloadCapFor(app.Artifact.Size, options.MaxDownloadBytes),
                   DownloadProgressAdapter(progress, app.Artifact.Size).AsContentSink(), token);

  Report(progress, ApplyPhase, MonolithItem);
  const std::string unpack = staging.StagePathFor(MonolithUnpackDirName);
  extractor_->Extract(archive, unpack, token);

  // The bundle name comes from the release: confined to the unpack folder, so
  // the commit can only ever move a folder the archive brought.
  const std::string new_bundle = Fs::SafePath::ResolveUnder(unpack, app.BundleName);
  if (!Fs::FolderExists(new_bundle)) throw TolvarException(BundleMissingMessage(release.ReleaseId, app.BundleName));

  Transaction::TxnOp op;
  op.Kind = Transaction::TxnOpKind::ReplaceDirectory;
  op.TargetPath = bundle_path;
  op.StagedPath = new_bundle;
  op.BackupPath = staging.BackupPathFor(MonolithItem);
  op.NewHash = app.Artifact.Hash;

  // Built from empty and not copied from the old state, so packages recorded earlier drop out;
  // only the bootstrapper version is carried over, since the release does not supply it.
  Manifests::LocalInstallState new_state;
  new_state.SchemaVersion = 1;
  new_state.Channel = release.Channel;
  new_state.ReleaseSeq = release.ReleaseSeq;
  new_state.ReleaseId = release.ReleaseId;
  new_state.BootstrapperVersion = state.BootstrapperVersion;
  new_state.Packages.Set(std::string(MonolithPackageName),
                         Manifests::InstalledPackage{std::string(MonolithPackageName), app.Version, app.Artifact.Hash,
                                                     std::nullopt});

  Transaction::TransactionJournal journal;
  journal.Id = txn_id;
  journal.TargetReleaseSeq = release.ReleaseSeq;
  journal.TargetReleaseId = release.ReleaseId;
  journal.Operations = {op};
  journal.NewState = std::move(new_state);

  logger_->Information(MonolithCommitLog, {{"ReleaseId", release.ReleaseId}});
  // The second apply report marks the point between unpacking and commit; the crash helper counts
  // these two reports to choose where to kill itself.
  Report(progress, ApplyPhase, MonolithItem);
  Transaction::TransactionRunner runner(paths_, store_, logger_);
  // Both hooks have to be set before Commit, which is the call they observe.
  runner.CrashHook = seams_.CommitCrashHook;
  runner.FinishHook = seams_.CommitFinishHook;
  runner.Commit(journal, token);

  Report(progress, DonePhase);
  return UpdateOutcome::Updated;
}

}  // namespace TolvarExpress::Engine
