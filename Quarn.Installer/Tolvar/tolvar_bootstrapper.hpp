#pragma once
// The installer's one handle on the update engine: the release resolved for
// the selected channel together with the engine objects for the install
// root, and the few operations the start-up checks and the pages need.
// TolvarSession holds the process-wide current one.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/abstractions/process_runner.hpp"
#include "engine/content/http_client.hpp"
#include "engine/core/logger.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/update/bootstrap_flow.hpp"
#include "engine/update/tolvar_client.hpp"
#include "engine/update/update_progress.hpp"

namespace Quarn::Tolvar {

// Log templates of the bridge.
inline constexpr std::string_view BootstrapperRecordedLog = "Recorded the installed bootstrapper version {Version}";
inline constexpr std::string_view BootstrapperPlacedLog = "Placed the installer from {From} at {Path}";

class TolvarBootstrapper {
 public:
  // What the bridge reads of its own process: the whole command line (program
  // path first), the running executable's path, when the platform has one,
  // and where the running program's bytes can be read (its open executable,
  // readable even after its file was deleted; empty: ExecutablePath).
  struct ProcessContext {
    std::vector<std::string> Arguments;
    std::optional<std::string> ExecutablePath;
    std::string ExecutableImage = {};
    // The version this build of the installer carries; recorded when the
    // installer fills a bootstrapper place whose file had gone while a
    // version stayed recorded, so the record describes the file in place.
    std::string OwnVersion = {};
  };

  // self_updater replaces and relaunches this installer for a bootstrap run;
  // log: none for no logging; runner starts a relaunched successor.
  TolvarBootstrapper(TolvarExpress::Engine::ResolvedRelease resolved, TolvarExpress::State::InstallPaths paths,
                     ProcessContext process, std::shared_ptr<TolvarExpress::Engine::IBootstrapperUpdater> self_updater,
                     std::shared_ptr<TolvarExpress::Core::ILogger> log,
                     std::shared_ptr<TolvarExpress::Abstractions::IProcessRunner> runner =
                         TolvarExpress::Abstractions::SystemProcessRunner::Instance());
  // The operations are virtual so the pages' flows can be driven in tests.
  virtual ~TolvarBootstrapper() = default;

  // Resolves this process's channel (settings, command line) with a client
  // over http and builds the bootstrapper for the settings' install root,
  // with the engine's self-updater over the resolved content. Every failure
  // of the resolution reaches the caller unchanged.
  static std::shared_ptr<TolvarBootstrapper> Resolve(std::shared_ptr<TolvarExpress::Content::HttpClient> http,
                                                     std::shared_ptr<TolvarExpress::Core::ILogger> log,
                                                     std::stop_token token = {});

  const TolvarExpress::State::InstallPaths& Paths() const noexcept { return paths_; }
  const TolvarExpress::Manifests::ReleaseManifest& Release() const noexcept { return resolved_.Release; }
  const std::optional<TolvarExpress::Manifests::BootstrapperManifest>& Bootstrapper() const noexcept {
    return resolved_.Bootstrapper;
  }
  const std::shared_ptr<TolvarExpress::Abstractions::IContentSource>& Content() const noexcept {
    return resolved_.Content;
  }

  // Finishes or rolls back the transactions an interrupted run left behind,
  // under the install lock (30 s to get it, as for a bootstrap run), so the
  // installed tree is one whole release again. Failures are raised.
  virtual void RecoverPending() const;

  // Whether a bootstrap run has anything to do: a package to install, update
  // or remove, or a bootstrapper version other than the recorded one. Reads
  // the install state only: a tree left by an interrupted run must be
  // recovered first (RecoverPending).
  virtual bool NeedsWork() const;

  // Puts the running installer at the bootstrapper location when that place
  // is empty (no file there, or no bootstrapper version recorded;
  // BootstrapperPlacement; not on macOS, where its bundle is that location),
  // and on a first run (no bootstrapper version recorded) records the offered
  // bootstrapper's version, so the run that follows never replaces the
  // installer the user just started. A placed and recorded installer is
  // replaced by the self-update of a bootstrap run alone, unless this copy is
  // the recorded version and the file in place holds other bytes (damaged):
  // then this copy takes its place. Nothing without an
  // executable path; no version without a bootstrapper manifest. Failures
  // are raised.
  virtual void EnsureBootstrapperInstalled(std::stop_token token = {}) const;

  // Stops every running copy of the installed application; never fails.
  virtual void StopRunningApp(std::stop_token token = {}) const;

  // One bootstrap run under the install lock (default options: no rollback,
  // 30 s for the lock): recovery, then a self-update (Relaunched: the
  // successor was started with this process's arguments after the program
  // path, less the arguments of the application's scheme: the start-up
  // checks of this process handed its URL over already) or the content
  // update (Updated or UpToDate). progress may be empty.
  virtual TolvarExpress::Engine::BootstrapOutcome Run(const TolvarExpress::Engine::UpdateProgressSink& progress,
                                                      std::stop_token token = {}) const;

  // URL handler and autostart for the installer; best-effort, every step logged.
  virtual void RegisterOsIntegration() const;

  // How to start the installed application (see LaunchStartInfo).
  virtual TolvarExpress::Abstractions::ProcessStartSpec BuildLaunchStartInfo() const;

 private:
  TolvarExpress::Engine::ResolvedRelease resolved_;
  TolvarExpress::State::InstallPaths paths_;
  std::shared_ptr<TolvarExpress::Core::ILogger> log_;
  TolvarExpress::State::StateStore store_;
  TolvarExpress::Transaction::RecoveryService recovery_;
  ProcessContext process_;
  std::shared_ptr<TolvarExpress::Engine::IBootstrapperUpdater> self_updater_;
  std::shared_ptr<TolvarExpress::Abstractions::IProcessRunner> runner_;
};

// The bootstrapper of this process: set by the start-up checks (or by the
// welcome page when they left it empty), read by the pages.
class TolvarSession {
 public:
  static std::shared_ptr<TolvarBootstrapper> Current();
  static void SetCurrent(std::shared_ptr<TolvarBootstrapper> bootstrapper);

 private:
  static inline std::mutex mutex_;
  static inline std::shared_ptr<TolvarBootstrapper> current_;
};

}  // namespace Quarn::Tolvar
