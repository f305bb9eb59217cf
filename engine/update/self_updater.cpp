#include "engine/update/self_updater.hpp"

#include <sys/stat.h>

#include <system_error>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/diff/update_planner.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/update/artifact_download.hpp"
#include "engine/update/platform_switch.hpp"

namespace TolvarExpress::Engine {

namespace stdfs = std::filesystem;
using Abstractions::TolvarException;
using Fs::AtomicFile;

namespace {

// A file (or a link to one) at path; folders do not count.
bool FileAt(const std::string& path) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  return !ec && (stdfs::is_regular_file(status) || stdfs::is_symlink(status));
}

bool NothingAt(const std::string& path) {
  std::error_code ec;
  return !stdfs::exists(stdfs::symlink_status(path, ec));
}

}  // namespace

SelfUpdater::SelfUpdater(State::InstallPaths paths, std::shared_ptr<Abstractions::IContentSource> content,
                         std::shared_ptr<Core::ILogger> logger,
                         std::shared_ptr<Abstractions::IArchiveExtractor> extractor, std::string launcher_tool,
                         UpdateSeams seams)
    : paths_(std::move(paths)),
      content_(std::move(content)),
      logger_(logger ? std::move(logger) : Core::NullLogger::Instance()),
      extractor_(std::move(extractor)),
      launcher_tool_(std::move(launcher_tool)),
      seams_(std::move(seams)) {
  if (!content_) throw Core::ArgumentException("A content source is required (content)");
}

bool SelfUpdater::IsMac() noexcept { return PlatformSwitch::IsMac(); }

void SelfUpdater::CleanupOld() {
  const std::string old_slot = paths_.BootstrapperOld();
  const std::string exe = paths_.BootstrapperExe();
  const bool mac = IsMac();
  if (mac ? !Fs::FolderExists(old_slot) : !FileAt(old_slot)) return;
  if (NothingAt(exe)) {
    // The swap stopped between its two moves: the kept bootstrapper is the
    // only one left, so it goes back into place.
    if (mac)
      AtomicFile::MoveDirectory(old_slot, exe, /*overwrite=*/false);
    else
      AtomicFile::Move(old_slot, exe, /*overwrite=*/false);
    logger_->Warning(OldBootstrapperRestoredLog, {{"Path", exe}});
    return;
  }
  if (mac)
    AtomicFile::DeleteDirectory(old_slot);
  else
    AtomicFile::Delete(old_slot);
  logger_->Information(OldBootstrapperDeletedLog, {{"Path", old_slot}});
}

void SelfUpdater::Prepare(const Manifests::ArtifactRef& artifact, const UpdateProgressSink& progress,
                          std::stop_token token, std::int64_t max_download_bytes) {
  paths_.EnsureControlDirs();
  Abstractions::ContentProgressSink content_progress;
  if (progress) {
    progress(UpdateProgress{std::string(DownloadPhase), std::string(BootstrapperItem), 0, artifact.Size, 0.0});
    content_progress = ContentProgressAdapter(progress, artifact.Size).AsContentSink();
  }
  DownloadArtifact(*content_, artifact, paths_.BootstrapperNew(), DownloadCapFor(artifact.Size, max_download_bytes),
                   content_progress, std::move(token));
}

Engine::DownloadProgressAdapter SelfUpdater::ContentProgressAdapter(UpdateProgressSink sink, std::int64_t declared_size) {
  return Engine::DownloadProgressAdapter(std::move(sink), BootstrapperItem, declared_size);
}

void SelfUpdater::Swap() {
  if (IsMac())
    SwapMacBundle();
  else
    SwapFile();
}

void SelfUpdater::SwapFile() {
  const std::string new_slot = paths_.BootstrapperNew();
  const std::string old_slot = paths_.BootstrapperOld();
  const std::string exe = paths_.BootstrapperExe();
  if (!FileAt(new_slot)) throw TolvarException(std::string(NewBootstrapperMissingMessage));
  // The content source writes plain files; the successor must be startable.
  if (::chmod(new_slot.c_str(), BootstrapperFileMode) != 0) Core::ThrowLastErrno("make executable", new_slot);
  if (FileAt(old_slot)) AtomicFile::Delete(old_slot);
  const bool kept = FileAt(exe);
  if (kept) AtomicFile::Move(exe, old_slot, /*overwrite=*/true);
  FinishSwap([&] { AtomicFile::Move(new_slot, exe, /*overwrite=*/true); },
             [&] {
               if (kept) AtomicFile::Move(old_slot, exe, /*overwrite=*/false);
             });
}

void SelfUpdater::SwapMacBundle() {
  const std::string archive = paths_.BootstrapperNew();
  const std::string old_slot = paths_.BootstrapperOld();
  const std::string exe = paths_.BootstrapperExe();
  if (!FileAt(archive)) throw TolvarException(std::string(NewBootstrapperMissingMessage));
  if (!extractor_) throw TolvarException(std::string(NoExtractorMessage));

  const std::string unpack = archive + std::string(BootstrapperUnpackSuffix);
  AtomicFile::DeleteDirectory(unpack);
  extractor_->Extract(archive, unpack, {});
  const std::string bundle = (stdfs::path(unpack) / paths_.BootstrapperFileName()).string();
  if (!Fs::FolderExists(bundle))
    throw TolvarException(std::string(UnpackedBundleMissingOpening) + paths_.BootstrapperFileName() +
                          std::string(Diff::NameCloser));

  AtomicFile::DeleteDirectory(old_slot);
  const bool kept = Fs::FolderExists(exe);
  if (kept) AtomicFile::MoveDirectory(exe, old_slot, /*overwrite=*/true);
  FinishSwap([&] { AtomicFile::MoveDirectory(bundle, exe, /*overwrite=*/true); },
             [&] {
               if (kept) AtomicFile::MoveDirectory(old_slot, exe, /*overwrite=*/false);
             });
  AtomicFile::DeleteDirectory(unpack);
  AtomicFile::Delete(archive);
}

void SelfUpdater::FinishSwap(const std::function<void()>& move_new_in, const std::function<void()>& move_old_back) {
  const std::string exe = paths_.BootstrapperExe();
  try {
    if (seams_.BeforeFinalMove) seams_.BeforeFinalMove();
    move_new_in();
  } catch (...) {
    // Never leave the installed slot empty: the previous bootstrapper goes
    // back (its own failure is not allowed to hide the first one).
    if (NothingAt(exe)) {
      try {
        move_old_back();
        logger_->Error(SwapFailedRestoredLog, {{"Path", exe}}, std::current_exception());
      } catch (...) {
      }
    }
    throw;
  }
  logger_->Information(BootstrapperSwappedLog, {{"Path", exe}});
}

int SelfUpdater::Relaunch(Abstractions::IProcessRunner& runner, const std::vector<std::string>& arguments) const {
  Abstractions::ProcessStartSpec spec;
  spec.CreateNoWindow = false;
  const std::string exe = paths_.BootstrapperExe();
  if (IsMac()) {
    spec.FileName = launcher_tool_;
    spec.Arguments = {std::string(LauncherBundleFlag), exe};
    if (!arguments.empty()) {
      spec.Arguments.emplace_back(LauncherArgsSeparator);
      spec.Arguments.insert(spec.Arguments.end(), arguments.begin(), arguments.end());
    }
  } else {
    spec.FileName = exe;
    spec.Arguments = arguments;
    spec.WorkingDirectory = stdfs::path(exe).parent_path().string();
  }
  return runner.Start(spec);
}

int SelfUpdater::SwapAndRelaunch(Abstractions::IProcessRunner& runner, const std::vector<std::string>& arguments) {
  Swap();
  return Relaunch(runner, arguments);
}

}  // namespace TolvarExpress::Engine
