#pragma once
// The welcome page without its window: the version line and the Install
// action. Install is the one place where telemetry begins; it makes sure the
// release is resolved (the start-up checks normally did that already) and
// moves on to the installation page. The resolve runs off the UI thread, so
// the window goes on drawing while the network answers; its result is stored
// in the session back on the UI thread, before the navigation. A second tap
// while the action runs is ignored, so one page never starts two
// installations.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "Quarn.Installer/Tolvar/tolvar_bootstrapper.hpp"

namespace Quarn {

class WelcomePageModel {
 public:
  struct Actions {
    // Press feedback of the Install control (stop the badge's loop, press and
    // release): calls `pressed` once the press-down has ended (the release is
    // not awaited), on the UI thread; may be empty. A failure, thrown or
    // before `pressed` runs, fails the action like any other step.
    std::function<void(std::function<void()> pressed)> PressFeedback;
    std::function<void()> BeginTelemetry;
    // Resolves the release when the session has none; called off the UI
    // thread (through RunOffUi).
    std::function<std::shared_ptr<Tolvar::TolvarBootstrapper>()> Resolve;
    // Runs work on a thread other than the UI thread.
    std::function<void(std::function<void()>)> RunOffUi;
    // Runs an action on the UI thread later; an action whose page is gone
    // by then is dropped.
    std::function<void(std::function<void()>)> PostToUi;
    std::function<void()> NavigateToInstallation;
    std::function<void(std::exception_ptr)> Fail;
  };

  WelcomePageModel(std::string version, Actions actions);

  const std::string& Version() const noexcept { return version_; }
  std::string VersionText() const;

  // UI thread. Steps in order: press feedback (awaited), telemetry, resolve
  // into the session when it is empty (awaited off the UI thread, stored on
  // it), navigation. Any failure goes to Fail; the session then keeps what it
  // held before.
  void OnInstallTapped();

 private:
  void AfterPress();
  void AfterResolve(std::shared_ptr<Tolvar::TolvarBootstrapper> resolved, std::exception_ptr failure);

  std::string version_;
  Actions actions_;
  bool running_ = false;
};

}  // namespace Quarn
