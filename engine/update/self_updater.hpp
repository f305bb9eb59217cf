#pragma once
// Replaces the bootstrapper with a newer one and starts the successor. The
// successor is downloaded into the new-bootstrapper slot of the control
// folder, swapped with the installed bootstrapper (which is kept in the old
// slot until the next run's CleanupOld) and started with the same arguments.
// On macOS the bootstrapper is an application bundle shipped as an archive;
// elsewhere it is one executable file (PlatformSwitch chooses).
//
// Whatever fails, one runnable bootstrapper stays at BootstrapperExe or can
// be brought back from the old slot: a swap whose last move fails moves the
// previous bootstrapper back, and CleanupOld, finding the installed slot empty
// after an interrupted swap, restores the old one instead of deleting it.

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/archive_extractor.hpp"
#include "engine/abstractions/content_source.hpp"
#include "engine/abstractions/process_runner.hpp"
#include "engine/core/logger.hpp"
#include "engine/manifests/artifact_ref.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/update/update_options.hpp"
#include "engine/update/update_progress.hpp"
#include "engine/update/update_seams.hpp"

namespace TolvarExpress::Engine {

// Appended to the new-bootstrapper slot to name the folder a macOS archive is
// unpacked into.
inline constexpr std::string_view BootstrapperUnpackSuffix = ".unpacked";
// The application-opening tool that relaunches a macOS bundle: started as
//   LauncherTool LauncherBundleFlag <bundle> [LauncherArgsSeparator <args>...]
// A setting of the updater; this is its default.
inline constexpr std::string_view LauncherTool = "/usr/bin/open";
inline constexpr std::string_view LauncherBundleFlag = "-n";
inline constexpr std::string_view LauncherArgsSeparator = "--args";
inline constexpr std::string_view NewBootstrapperMissingMessage = "No downloaded bootstrapper is ready to swap in";
inline constexpr std::string_view NoExtractorMessage =
    "No archive extractor is available to unpack the new bootstrapper";
// Followed by the bootstrapper's file name and Diff::NameCloser.
inline constexpr std::string_view UnpackedBundleMissingOpening =
    "The bootstrapper archive holds no bundle folder named '";
// Mode of a swapped-in bootstrapper file: the download is written without the
// execute bit.
inline constexpr unsigned BootstrapperFileMode = 0755;

// Log templates.
inline constexpr std::string_view OldBootstrapperDeletedLog = "Deleted the previous bootstrapper {Path}";
inline constexpr std::string_view OldBootstrapperRestoredLog =
    "Restored the previous bootstrapper {Path} left by an interrupted swap";
inline constexpr std::string_view BootstrapperSwappedLog = "Swapped in the new bootstrapper {Path}";
inline constexpr std::string_view SwapFailedRestoredLog =
    "The new bootstrapper could not be moved into place; the previous one is back at {Path}";

class SelfUpdater {
 public:
  // logger and extractor may be null (no logging; a macOS swap then fails
  // with NoExtractorMessage). launcher_tool is the path of the
  // application-opening tool used by the macOS relaunch.
  SelfUpdater(State::InstallPaths paths, std::shared_ptr<Abstractions::IContentSource> content,
              std::shared_ptr<Core::ILogger> logger = nullptr,
              std::shared_ptr<Abstractions::IArchiveExtractor> extractor = nullptr,
              std::string launcher_tool = std::string(LauncherTool), UpdateSeams seams = {});

  // The platform switch shared with the bootstrap flow.
  static bool IsMac() noexcept;

  // Removes the bootstrapper kept by an earlier swap; when the installed slot
  // is empty (a swap interrupted between its two moves) the kept one is moved
  // back instead. Nothing happens, and nothing is logged, when the old slot
  // is empty.
  void CleanupOld();

  // Downloads artifact into the new slot (hash-checked, and moved into place
  // atomically, see DownloadArtifact: a part file is resumed only for the
  // artifact it was started for, any other is deleted first). With a sink it first reports the
  // download's start and then every byte update. The download stops one byte
  // past the artifact's stated size, or past max_download_bytes when it
  // states none (a hash mismatch, ContentTooLargeException).
  void Prepare(const Manifests::ArtifactRef& artifact, const UpdateProgressSink& progress, std::stop_token token,
               std::int64_t max_download_bytes = UpdateOptions::DefaultMaxDownloadBytes);

  // Puts the downloaded bootstrapper in place and keeps the installed one in
  // the old slot. TolvarException with NewBootstrapperMissingMessage when
  // nothing was downloaded.
  void Swap();
  // The macOS half of Swap: unpacks the downloaded archive and swaps bundle
  // folders.
  void SwapMacBundle();

  // Starts the installed bootstrapper with arguments and does not wait for
  // it; the runner's process id, -1 when it started nothing.
  int Relaunch(Abstractions::IProcessRunner& runner, const std::vector<std::string>& arguments) const;
  int SwapAndRelaunch(Abstractions::IProcessRunner& runner, const std::vector<std::string>& arguments);

  // The content-to-update progress adapter for the bootstrapper download.
  static Engine::DownloadProgressAdapter ContentProgressAdapter(UpdateProgressSink sink, std::int64_t declared_size);

  const std::string& LauncherToolPath() const noexcept { return launcher_tool_; }

 private:
  void SwapFile();
  // Moves the new bootstrapper in; on failure moves the kept one back.
  void FinishSwap(const std::function<void()>& move_new_in, const std::function<void()>& move_old_back);

  State::InstallPaths paths_;
  std::shared_ptr<Abstractions::IContentSource> content_;
  std::shared_ptr<Core::ILogger> logger_;
  std::shared_ptr<Abstractions::IArchiveExtractor> extractor_;
  std::string launcher_tool_;
  UpdateSeams seams_;
};

}  // namespace TolvarExpress::Engine
