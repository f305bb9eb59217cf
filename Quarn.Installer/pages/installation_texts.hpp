#pragma once
// The fixed texts of the installation page. Each is used wherever the page
// shows or logs it and nowhere else.

#include <string_view>

namespace Quarn::InstallationTexts {

inline constexpr std::string_view InstallTitleText = "Installing Quarn";
inline constexpr std::string_view UpdateTitleText = "Updating Quarn";
inline constexpr std::string_view PreparingPhaseText = "Preparing...";
inline constexpr std::string_view StoppingAppPhaseText = "Closing Quarn...";
inline constexpr std::string_view CompletedPhaseText = "Completed";
inline constexpr std::string_view StartPhaseText = "Checking the installation...";
inline constexpr std::string_view ApplyPhaseText = "Applying the update...";
inline constexpr std::string_view DonePhaseText = "Finishing...";
inline constexpr std::string_view DownloadItemPrefix = "Downloading ";
inline constexpr std::string_view DownloadItemSuffix = "...";

// "12.3 MB / 45.6 MB", "1.5 MB/s", "512 KB/s", "95%".
inline constexpr std::string_view MegabytesSeparatorText = " MB / ";
inline constexpr std::string_view MegabytesSuffixText = " MB";
inline constexpr std::string_view MegabytesPerSecondSuffix = " MB/s";
inline constexpr std::string_view KilobytesPerSecondSuffix = " KB/s";
inline constexpr std::string_view PercentSuffix = "%";
// fmt formats: whole numbers, and one decimal. Numbers use the point as the
// decimal separator whatever the user's locale.
inline constexpr std::string_view PercentNumberFormat = "{:.0f}";
inline constexpr std::string_view MegabyteNumberFormat = "{:.1f}";

// The byte row and the rate share one line with fixed room for them.
static_assert(MegabytesSeparatorText.size() + MegabytesSuffixText.size() == 9);
static_assert(MegabytesPerSecondSuffix.size() == 5 && KilobytesPerSecondSuffix.size() == 5);
static_assert(PercentSuffix.size() == 1);

inline constexpr std::string_view FlowStartLog = "Installation flow started";
inline constexpr std::string_view FlowOutcomeLog = "Bootstrap run finished: {Outcome}";
inline constexpr std::string_view RelaunchExitLog = "The installer was replaced and its successor started; exiting";
inline constexpr std::string_view FlowErrorLog = "Installation flow failed";
inline constexpr std::string_view FlowEndLog = "Installation flow ended";

}  // namespace Quarn::InstallationTexts
