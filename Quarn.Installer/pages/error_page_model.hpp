#pragma once
// The error page without its window: the failure's message (shown), its full
// text (copied to the clipboard, never shown) and the copy control's caption,
// which reads CopiedText for a while after a copy. A tap while a copy is under
// way does nothing. A clipboard that cannot be written leaves the page as it
// was and usable; the close control still ends the installer.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace Quarn {

class ErrorPageModel {
 public:
  static constexpr std::chrono::milliseconds CopiedDuration{1000};

  struct Property {
    static constexpr std::string_view ErrorMessage = "ErrorMessage";
    static constexpr std::string_view FullErrorMessage = "FullErrorMessage";
    static constexpr std::string_view CopyDetailsButtonText = "CopyDetailsButtonText";
  };

  struct Options {
    // Writes text to the system clipboard; may throw.
    std::function<void(const std::string&)> WriteClipboard;
    // Runs an action on the UI thread after a delay.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> RunLater;
    // Told the name of each property that changed; may be empty.
    std::function<void(std::string_view)> PropertyChanged;
    // Press feedback of the copy control; may be empty.
    std::function<void()> PressFeedback;
    // Ends the installer (exit code 0); does not return in production.
    std::function<void()> Exit;
  };

  explicit ErrorPageModel(Options options);

  const std::string& ErrorMessage() const noexcept { return message_; }
  const std::string& FullErrorMessage() const noexcept { return full_text_; }
  const std::string& CopyDetailsButtonText() const noexcept { return copy_caption_; }
  bool CopyInProgress() const noexcept { return copying_; }

  // Each setter notifies only when the text changes.
  void SetErrorMessage(std::string value);
  void SetFullErrorMessage(std::string value);
  void SetCopyDetailsButtonText(std::string value);

  // UI thread.
  void OnCopyTapped();
  void OnCloseTapped();
  // The same as OnCloseTapped, for a clicked event; no control of the page
  // raises one.
  void OnCloseClicked();

 private:
  void Set(std::string& field, std::string value, std::string_view property);

  Options options_;
  std::string message_;
  std::string full_text_;
  std::string copy_caption_;
  bool copying_ = false;
};

}  // namespace Quarn
