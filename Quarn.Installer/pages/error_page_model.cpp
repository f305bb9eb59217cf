/*
 * Holds the error page's texts and runs its copy and close actions through callbacks supplied by
 * the owner. Each text change goes through one setter that reports the property's name.
 */
#include "Quarn.Installer/pages/error_page_model.hpp"

#include "Quarn.Installer/pages/page_texts.hpp"

namespace Quarn {

ErrorPageModel::ErrorPageModel(Options options)
    : options_(std::move(options)),
      message_(PageTexts::NoErrorText),
      full_text_(PageTexts::NoErrorText),
      copy_caption_(PageTexts::CopyDetailsText) {}

void ErrorPageModel::Set(std::string& field, std::string value, std::string_view property) {
  if (field == value) return;
  // Stored before the notification, so a listener that calls the getter sees the new text.
  field = std::move(value);
  if (options_.PropertyChanged) options_.PropertyChanged(property);
}

void ErrorPageModel::SetErrorMessage(std::string value) { Set(message_, std::move(value), Property::ErrorMessage); }

void ErrorPageModel::SetFullErrorMessage(std::string value) {
  Set(full_text_, std::move(value), Property::FullErrorMessage);
}

void ErrorPageModel::SetCopyDetailsButtonText(std::string value) {
  Set(copy_caption_, std::move(value), Property::CopyDetailsButtonText);
}

void ErrorPageModel::OnCopyTapped() {
  if (copying_) return;
  // Set before any callback runs, so a tap arriving during one is ignored.
  copying_ = true;
  if (options_.PressFeedback) options_.PressFeedback();
  try {
    options_.WriteClipboard(full_text_);
  } catch (...) {
    // Nothing was copied: the caption stays, and the next tap tries again.
    copying_ = false;
    return;
  }
  SetCopyDetailsButtonText(std::string(PageTexts::CopiedText));
  // The flag stays set until this action runs, so taps within the delay do nothing. It captures
  // this, so the model must live until then.
  options_.RunLater(CopiedDuration, [this] {
    SetCopyDetailsButtonText(std::string(PageTexts::CopyDetailsText));
    copying_ = false;
  });
}

void ErrorPageModel::OnCloseTapped() { options_.Exit(); }

void ErrorPageModel::OnCloseClicked() { OnCloseTapped(); }

}  // namespace Quarn
