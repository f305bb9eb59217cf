#include "Quarn.Installer/pages/welcome_page_model.hpp"

#include <memory>
#include <utility>

#include "Quarn.Installer/pages/page_texts.hpp"

namespace Quarn {

WelcomePageModel::WelcomePageModel(std::string version, Actions actions)
    : version_(std::move(version)), actions_(std::move(actions)) {}

std::string WelcomePageModel::VersionText() const {
  return std::string(PageTexts::VersionTextPrefix) + version_;
}

void WelcomePageModel::OnInstallTapped() {
  if (running_) return;
  running_ = true;
  if (!actions_.PressFeedback) {
    AfterPress();
    return;
  }
  try {
    // The rest runs once, however often the feedback reports its end.
    actions_.PressFeedback([this, once = std::make_shared<bool>(false)] {
      if (std::exchange(*once, true)) return;
      AfterPress();
    });
  } catch (...) {
    actions_.Fail(std::current_exception());
  }
}

void WelcomePageModel::AfterPress() {
  try {
    actions_.BeginTelemetry();
    if (Tolvar::TolvarSession::Current()) {
      actions_.NavigateToInstallation();
      return;
    }
    // Off the UI thread the work calls only its copies of the actions; the
    // page is touched back on the UI thread alone, and PostToUi drops the
    // result when the page is gone by the time the network answers.
    actions_.RunOffUi([this, resolve = actions_.Resolve, post = actions_.PostToUi] {
      std::shared_ptr<Tolvar::TolvarBootstrapper> resolved;
      std::exception_ptr failure;
      try {
        resolved = resolve();
      } catch (...) {
        failure = std::current_exception();
      }
      post([this, resolved = std::move(resolved), failure] { AfterResolve(resolved, failure); });
    });
  } catch (...) {
    // The page is done either way: the error page takes over.
    actions_.Fail(std::current_exception());
  }
}

void WelcomePageModel::AfterResolve(std::shared_ptr<Tolvar::TolvarBootstrapper> resolved,
                                    std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
    Tolvar::TolvarSession::SetCurrent(std::move(resolved));
    actions_.NavigateToInstallation();
  } catch (...) {
    actions_.Fail(std::current_exception());
  }
}

}  // namespace Quarn
