/*
 * Ties a resolved release to the install root and drives the start-up and update operations on it.
 * Resolve builds the self-updater over the same paths and content that the bootstrapper gets, and
 * the constructor sets up the state store and recovery service. NeedsWork and
 * EnsureBootstrapperInstalled ask the store again on each call, so they work from the recorded
 * state and not from a copy kept here. TolvarSession shares one bootstrapper between threads under
 * a mutex.
 */
#include "Quarn.Installer/Tolvar/tolvar_bootstrapper.hpp"

#include "Quarn.Installer/Tolvar/bootstrapper_placement.hpp"
#include "Quarn.Installer/Tolvar/launch_start_info.hpp"
#include "Quarn.Installer/services/app_process.hpp"
#include "Quarn.Installer/services/command_line.hpp"
#include "Quarn.Installer/services/deep_link.hpp"
#include "Quarn.Installer/services/mac_integration.hpp"
#include "Quarn.Installer/services/telemetry_state.hpp"
#include "Quarn.Installer/services/tolvar_settings.hpp"
#include "engine/abstractions/archive_extractor.hpp"
#include "engine/diff/update_planner.hpp"
#include "engine/locking/install_lock.hpp"
#include "engine/update/platform_switch.hpp"
#include "engine/update/self_updater.hpp"

namespace Quarn::Tolvar {

using namespace TolvarExpress;

namespace {

// The engine's self-updater as the bootstrap flow drives it.
class SelfUpdateSteps final : public Engine::IBootstrapperUpdater {
 public:
  // Owns the updater. The overrides pass straight through, so the order of the steps is the flow's
  // to keep.
  explicit SelfUpdateSteps(Engine::SelfUpdater updater) : updater_(std::move(updater)) {}
  void CleanupOld() override { updater_.CleanupOld(); }
  void Prepare(const Manifests::ArtifactRef& artifact, const Engine::UpdateProgressSink& progress,
               std::stop_token token) override {
    updater_.Prepare(artifact, progress, std::move(token));
  }
  void Swap() override { updater_.Swap(); }
  int Relaunch(Abstractions::IProcessRunner& runner, const std::vector<std::string>& arguments) override {
    return updater_.Relaunch(runner, arguments);
  }

 private:
  Engine::SelfUpdater updater_;
};

}  // namespace

std::shared_ptr<TolvarBootstrapper> TolvarBootstrapper::Resolve(std::shared_ptr<Content::HttpClient> http,
                                                                std::shared_ptr<Core::ILogger> log,
                                                                std::stop_token token) {
  Engine::TolvarClient client(TolvarSettings::ClientOptions(), std::move(http), log);
  auto resolved = client.Resolve(TolvarSettings::Channel(), token);
  auto paths = TolvarSettings::Paths();
  // Has to be built before the return statement below moves resolved and paths away.
  auto updater = std::make_shared<SelfUpdateSteps>(
      Engine::SelfUpdater(paths, resolved.Content, log, Abstractions::DittoArchiveExtractor::Instance()));
  return std::make_shared<TolvarBootstrapper>(
      std::move(resolved), std::move(paths),
      ProcessContext{CommandLine::Arguments(), CommandLine::ExecutablePath(),
                     std::string(CommandLine::ExecutableImage), std::string(TelemetryState::InformationalVersion)},
      std::move(updater), std::move(log));
}

void TolvarBootstrapper::StopRunningApp(std::stop_token token) const { AppProcess::Stop(paths_, log_, std::move(token)); }

void TolvarBootstrapper::RegisterOsIntegration() const { MacIntegration::Register(paths_, log_); }

// Members are built in the order the class declares them, and store_ and recovery_ are made from
// paths_ and log_, so those two must stay declared first. A null log becomes the null logger,
// which lets the methods use log_ unchecked.
TolvarBootstrapper::TolvarBootstrapper(Engine::ResolvedRelease resolved, State::InstallPaths paths,
                                       ProcessContext process,
                                       std::shared_ptr<Engine::IBootstrapperUpdater> self_updater,
                                       std::shared_ptr<Core::ILogger> log,
                                       std::shared_ptr<Abstractions::IProcessRunner> runner)
    : resolved_(std::move(resolved)),
      paths_(std::move(paths)),
      log_(log ? std::move(log) : Core::NullLogger::Instance()),
      store_(paths_, log_),
      recovery_(paths_, store_, log_),
      process_(std::move(process)),
      self_updater_(std::move(self_updater)),
      runner_(std::move(runner)) {}

// The lock is taken before recovery starts and held until the method returns. Its timeout comes
// from default options, as in Run.
void TolvarBootstrapper::RecoverPending() const {
  auto lock = Locking::InstallLock::Acquire(paths_, Engine::BootstrapOptions{}.LockTimeout);
  Transaction::RecoveryService(paths_, store_, log_).RecoverPending();
}

// target stays unset when the release offers no bootstrapper. No lock is taken here.
bool TolvarBootstrapper::NeedsWork() const {
  auto state = store_.Read();
  std::optional<std::string> target;
  if (resolved_.Bootstrapper) target = resolved_.Bootstrapper->Version;
  return Diff::UpdatePlanner::Plan(resolved_.Release, state, state.BootstrapperVersion, target).HasWork();
}

// Example: the record says 1.1.0, the file is gone and this copy is 1.0.0. The copy is placed and
// the record becomes 1.0.0, so an offer of 1.1.0 differs from it again. With an empty record and
// an offer of 1.2.0, the record becomes 1.2.0 whether or not a copy was placed.
void TolvarBootstrapper::EnsureBootstrapperInstalled(std::stop_token token) const {
  if (!process_.ExecutablePath) return;
  paths_.EnsureControlDirs();
  auto state = store_.Read();
  const bool recorded = !state.BootstrapperVersion.empty();
  // The platform test comes first, so Place is not even called on macOS.
  const bool placed =
      !Engine::PlatformSwitch::IsMac() &&
      BootstrapperPlacement::Place(*process_.ExecutablePath, paths_.BootstrapperExe(),
                                   state.BootstrapperVersion, process_.OwnVersion, process_.ExecutableImage);
  if (placed)
    log_->Information(BootstrapperPlacedLog, {{"From", *process_.ExecutablePath}, {"Path", paths_.BootstrapperExe()}});
  if (placed && recorded) {
    // The recorded installer had gone and this copy took its place: the
    // self-updater compares offers against the record, so it has to name
    // what is in place now, or an older copy would never be replaced.
    if (process_.OwnVersion.empty() || process_.OwnVersion == state.BootstrapperVersion) return;
    state.BootstrapperVersion = process_.OwnVersion;
    store_.Write(state, token);
    log_->Information(BootstrapperRecordedLog, {{"Version", state.BootstrapperVersion}});
    return;
  }
  // An existing record stays as it is even when the offer differs, since that difference is what
  // calls for a self-update.
  if (recorded || !resolved_.Bootstrapper) return;
  state.BootstrapperVersion = resolved_.Bootstrapper->Version;
  store_.Write(state, token);
  log_->Information(BootstrapperRecordedLog, {{"Version", state.BootstrapperVersion}});
}

Engine::BootstrapOutcome TolvarBootstrapper::Run(const Engine::UpdateProgressSink& progress,
                                                 std::stop_token token) const {
  Engine::BootstrapFlow flow(paths_, resolved_.Content, store_, recovery_, self_updater_, runner_, log_);
  // A relaunched successor runs the start-up checks again: handed the URL
  // this process gave the application already, it would give it a second
  // time (a one-time code used twice), and handed a further one, it would
  // give what a start without the self-update never gives. So no argument of
  // the application's scheme is forwarded.
  std::vector<std::string> forwarded;
  // Starts at 1 to leave out the program path: an installer started with --beta and an application
  // URL forwards --beta alone.
  for (std::size_t i = 1; i < process_.Arguments.size(); ++i)
    if (!DeepLink::IsAppUrl(process_.Arguments[i])) forwarded.push_back(process_.Arguments[i]);
  return flow.Run(resolved_.Release, resolved_.Bootstrapper, forwarded, Engine::BootstrapOptions{}, progress,
                  std::move(token));
}

// Hands over the unfiltered command line, unlike Run; LaunchStartInfo takes only its one flag from
// it.
Abstractions::ProcessStartSpec TolvarBootstrapper::BuildLaunchStartInfo() const {
  return LaunchStartInfo::Build(resolved_.Release, paths_, process_.Arguments);
}

// Returns a shared reference, so the caller's bootstrapper outlives a later SetCurrent. Null until
// one is set.
std::shared_ptr<TolvarBootstrapper> TolvarSession::Current() {
  std::lock_guard lock(mutex_);
  return current_;
}

// The former bootstrapper is released under the lock, so its destructor must not call back into
// TolvarSession: the mutex is not recursive.
void TolvarSession::SetCurrent(std::shared_ptr<TolvarBootstrapper> bootstrapper) {
  std::lock_guard lock(mutex_);
  current_ = std::move(bootstrapper);
}

}  // namespace Quarn::Tolvar
