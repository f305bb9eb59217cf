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
    if (!Tolvar::TolvarSession::Current()) Tolvar::TolvarSession::SetCurrent(actions_.Resolve());
    actions_.NavigateToInstallation();
  } catch (...) {
    // The page is done either way: the error page takes over.
    actions_.Fail(std::current_exception());
  }
}

}  // namespace Quarn
