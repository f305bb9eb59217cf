/*
 * Copies the start description into child options, starts the child, opens a handle on it and only
 * then detaches it.
 */
#include "Quarn.Installer/services/process_launcher.hpp"

#include <filesystem>

#include "engine/abstractions/child_process.hpp"

namespace Quarn {

std::optional<ProcessHandle> ProcessLauncher::Start(const TolvarExpress::Abstractions::ProcessStartSpec& start_info) {
  TolvarExpress::Abstractions::ChildStartOptions options;
  options.Program = start_info.FileName;
  options.Arguments = start_info.Arguments;
  if (start_info.WorkingDirectory) {
    // For "/opt/app/run" the folder is "/opt/app"; a bare name such as "sleep" has no folder part,
    // so the option stays unset.
    options.WorkingDirectory = *start_info.WorkingDirectory;
  } else if (auto folder = std::filesystem::path(start_info.FileName).parent_path(); !folder.empty()) {
    options.WorkingDirectory = folder;
  }
  auto child = TolvarExpress::Abstractions::ChildProcess::Start(options);
  // Held before the child is handed to the reaper, so the id stays ours.
  ProcessHandle handle = ProcessHandle::Open(child.Id());
  child.Detach();
  if (!handle.PidFd.Valid()) return std::nullopt;
  return handle;
}

}  // namespace Quarn
