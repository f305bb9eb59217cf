#pragma once
// A stand-in for the engine bridge in the installer's tests (no engine, no
// files): each operation appends its name to a shared list of steps, and the
// one step named failing raises "<step> failed" after it was recorded.

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Quarn.Installer/Tolvar/tolvar_bootstrapper.hpp"

namespace Quarn::Tolvar {

class FakeBootstrapper final : public TolvarBootstrapper {
 public:
  using Steps = std::vector<std::string>;

  FakeBootstrapper(Steps& steps, TolvarExpress::Engine::BootstrapOutcome outcome, std::string failing = "",
                   TolvarExpress::Manifests::ReleaseManifest release = {})
      : TolvarBootstrapper(Resolved(std::move(release)),
                           TolvarExpress::State::InstallPaths("/tmp/quarn-fake-root", "quarn-installer"), {},
                           nullptr, nullptr),
        steps_(steps),
        outcome_(outcome),
        failing_(std::move(failing)) {}

  // What NeedsWork answers.
  bool Work = false;
  // Runs inside StopRunningApp, after the step was recorded.
  std::function<void()> DuringStop;
  // Handed to the progress sink by Run, in order.
  std::vector<TolvarExpress::Engine::UpdateProgress> Reports;

  void RecoverPending() const override { Step("recover"); }
  bool NeedsWork() const override {
    Step("needs work");
    return Work;
  }
  void EnsureBootstrapperInstalled(std::stop_token) const override { Step("ensure"); }
  void StopRunningApp(std::stop_token) const override {
    Step("stop");
    if (DuringStop) DuringStop();
  }
  TolvarExpress::Engine::BootstrapOutcome Run(const TolvarExpress::Engine::UpdateProgressSink& progress,
                                              std::stop_token) const override {
    Step("run");
    for (const auto& report : Reports) progress(report);
    return outcome_;
  }
  void RegisterOsIntegration() const override { Step("register"); }
  TolvarExpress::Abstractions::ProcessStartSpec BuildLaunchStartInfo() const override {
    Step("build launch");
    return TolvarExpress::Abstractions::ProcessStartSpec{"/root/app", {"--x"}, std::nullopt};
  }

 private:
  static TolvarExpress::Engine::ResolvedRelease Resolved(TolvarExpress::Manifests::ReleaseManifest release) {
    TolvarExpress::Engine::ResolvedRelease resolved;
    resolved.Release = std::move(release);
    return resolved;
  }
  void Step(const std::string& name) const {
    steps_.push_back(name);
    if (name == failing_) throw std::runtime_error(name + " failed");
  }

  Steps& steps_;
  TolvarExpress::Engine::BootstrapOutcome outcome_;
  std::string failing_;
};

}  // namespace Quarn::Tolvar
