/*
 * Drives ErrorPageModel without a window by replacing its outside effects with callbacks that
 * record into fixture fields. Clipboard writes, delayed actions, property notices and exits each
 * land in their own field, and the tests compare those with the texts the page reports. Delayed
 * actions are stored rather than run, so a test decides when the copied state ends.
 */
#include "Quarn.Installer/pages/error_page_model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Quarn.Installer/pages/page_texts.hpp"

namespace {

using Quarn::ErrorPageModel;
namespace Texts = Quarn::PageTexts;

class ErrorPage : public ::testing::Test {
 protected:
  // Options() captures this, so page_ is declared last: the fields its callbacks write to are
  // built before it and destroyed after it.
  ErrorPage() : page_(Options()) {}

  ErrorPageModel::Options Options() {
    ErrorPageModel::Options options;
    options.WriteClipboard = [this](const std::string& text) {
      // Throws before the push_back, so a failed write leaves clipboard_ unchanged and the later
      // count of 1 covers the successful copy alone.
      if (clipboard_fails_) throw std::runtime_error("clipboard unavailable");
      clipboard_.push_back(text);
    };
    options.RunLater = [this](std::chrono::milliseconds delay, std::function<void()> action) {
      EXPECT_EQ(delay, ErrorPageModel::CopiedDuration);
      later_.push_back(std::move(action));
    };
    options.PropertyChanged = [this](std::string_view name) { notified_.emplace_back(name); };
    options.Exit = [this] { ++exits_; };
    return options;
  }

  std::vector<std::string> clipboard_;
  bool clipboard_fails_ = false;
  std::vector<std::function<void()>> later_;
  std::vector<std::string> notified_;
  int exits_ = 0;
  ErrorPageModel page_;
};

TEST_F(ErrorPage, ShowsNoErrorTextUntilGivenParameters) {
  EXPECT_EQ(page_.ErrorMessage(), Texts::NoErrorText);
  EXPECT_EQ(page_.FullErrorMessage(), Texts::NoErrorText);
  page_.SetErrorMessage("signature check failed");
  // The repeated value must not add a second "ErrorMessage" entry to notified_.
  page_.SetErrorMessage("signature check failed");
  page_.SetFullErrorMessage("SignatureVerificationException: signature check failed\n  at ...");
  EXPECT_EQ(notified_, (std::vector<std::string>{"ErrorMessage", "FullErrorMessage"})) << "unchanged text: no notice";
}

// The clipboard gets the full text, once for two quick taps; the caption
// reads CopiedText until the delay has run, then the control is idle again.
TEST_F(ErrorPage, CopiesTheFullTextOncePerCopy) {
  page_.SetErrorMessage("short");
  page_.SetFullErrorMessage("full text");
  page_.OnCopyTapped();
  page_.OnCopyTapped();
  EXPECT_EQ(clipboard_, std::vector<std::string>{"full text"});
  EXPECT_EQ(page_.CopyDetailsButtonText(), Texts::CopiedText);
  // An ASSERT, because the next line indexes later_[0] and must not run on an empty vector.
  ASSERT_EQ(later_.size(), 1u);
  later_[0]();
  EXPECT_EQ(page_.CopyDetailsButtonText(), Texts::CopyDetailsText);
  EXPECT_FALSE(page_.CopyInProgress());
  // Accepted again because the delayed action has reset the control, which brings the writes to
  // two.
  page_.OnCopyTapped();
  EXPECT_EQ(clipboard_.size(), 2u);
}

TEST_F(ErrorPage, AFailedCopyLeavesThePageUsable) {
  clipboard_fails_ = true;
  page_.OnCopyTapped();
  EXPECT_EQ(page_.CopyDetailsButtonText(), Texts::CopyDetailsText);
  EXPECT_FALSE(page_.CopyInProgress());
  clipboard_fails_ = false;
  page_.OnCopyTapped();
  EXPECT_EQ(clipboard_.size(), 1u);
  page_.OnCloseTapped();
  EXPECT_EQ(exits_, 1);
}

// The tap on the close control and the equivalent clicked handler both end
// the installer.
TEST_F(ErrorPage, BothCloseHandlersEndTheInstaller) {
  const struct {
    const char* name;
    void (ErrorPageModel::*handler)();
  } handlers[] = {{"tapped", &ErrorPageModel::OnCloseTapped}, {"clicked", &ErrorPageModel::OnCloseClicked}};
  for (const auto& h : handlers) {
    SCOPED_TRACE(h.name);
    // The page and counter are shared by both rows, so the count restarts for each handler.
    exits_ = 0;
    (page_.*h.handler)();
    EXPECT_EQ(exits_, 1);
  }
}

}  // namespace
