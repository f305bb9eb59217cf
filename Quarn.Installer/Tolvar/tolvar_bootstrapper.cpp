#include "Quarn.Installer/Tolvar/tolvar_bootstrapper.hpp"

#include "Quarn.Installer/Tolvar/launch_start_info.hpp"
#include "engine/diff/update_planner.hpp"

namespace Quarn::Tolvar {

using namespace TolvarExpress;

TolvarBootstrapper::TolvarBootstrapper(Engine::ResolvedRelease resolved, State::InstallPaths paths,
                                       ProcessContext process,
                                       std::shared_ptr<Engine::IBootstrapperUpdater> self_updater,
                                       std::shared_ptr<Core::ILogger> log,
                                       std::shared_ptr<Abstractions::IProcessRunner> runner)
    : resolved_(std::move(resolved)),
      paths_(std::move(paths)),
      store_(paths_),
      log_(log ? std::move(log) : Core::NullLogger::Instance()),
      recovery_(paths_, store_, log_),
      process_(std::move(process)),
      self_updater_(std::move(self_updater)),
      runner_(std::move(runner)) {}

bool TolvarBootstrapper::NeedsWork() const {
  auto state = store_.Read();
  std::optional<std::string> target;
  if (resolved_.Bootstrapper) target = resolved_.Bootstrapper->Version;
  return Diff::UpdatePlanner::Plan(resolved_.Release, state, state.BootstrapperVersion, target).HasWork();
}

void TolvarBootstrapper::EnsureBootstrapperInstalled(std::stop_token token) const {
  if (!process_.ExecutablePath) return;
  paths_.EnsureControlDirs();
  auto state = store_.Read();
  if (!state.BootstrapperVersion.empty() || !resolved_.Bootstrapper) return;
  state.BootstrapperVersion = resolved_.Bootstrapper->Version;
  store_.Write(state, token);
  log_->Information(BootstrapperRecordedLog, {{"Version", state.BootstrapperVersion}});
}

Engine::BootstrapOutcome TolvarBootstrapper::Run(const Engine::UpdateProgressSink& progress,
                                                 std::stop_token token) const {
  Engine::BootstrapFlow flow(paths_, resolved_.Content, store_, recovery_, self_updater_, runner_, log_);
  std::vector<std::string> forwarded;
  if (!process_.Arguments.empty()) forwarded.assign(process_.Arguments.begin() + 1, process_.Arguments.end());
  return flow.Run(resolved_.Release, resolved_.Bootstrapper, forwarded, Engine::BootstrapOptions{}, progress,
                  std::move(token));
}

Abstractions::ProcessStartSpec TolvarBootstrapper::BuildLaunchStartInfo() const {
  return LaunchStartInfo::Build(resolved_.Release, paths_, process_.Arguments);
}

std::shared_ptr<TolvarBootstrapper> TolvarSession::Current() {
  std::lock_guard lock(mutex_);
  return current_;
}

void TolvarSession::SetCurrent(std::shared_ptr<TolvarBootstrapper> bootstrapper) {
  std::lock_guard lock(mutex_);
  current_ = std::move(bootstrapper);
}

}  // namespace Quarn::Tolvar
