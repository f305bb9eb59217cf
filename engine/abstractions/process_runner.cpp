/*
 * Starts a program through ChildProcess and gives it up at once, leaving the caller a process id
 * and the reaping to a background thread.
 */
#include "engine/abstractions/process_runner.hpp"

#include <filesystem>

#include "engine/abstractions/child_process.hpp"

namespace TolvarExpress::Abstractions {

const std::shared_ptr<IProcessRunner>& SystemProcessRunner::Instance() {
  static const std::shared_ptr<IProcessRunner> instance = std::make_shared<SystemProcessRunner>();
  return instance;
}

int SystemProcessRunner::Start(const ProcessStartSpec& spec) {
  ChildStartOptions options;
  options.Program = spec.FileName;
  options.Arguments = spec.Arguments;
  if (spec.WorkingDirectory) {
    options.WorkingDirectory = *spec.WorkingDirectory;
  } else {
    // "/opt/app/run" starts in "/opt/app"; a bare "run" has no parent folder.
    std::filesystem::path folder = std::filesystem::path(spec.FileName).parent_path();
    if (!folder.empty()) options.WorkingDirectory = folder;
  }
  ChildProcess child = ChildProcess::Start(options);
  // Read before Detach, which resets the id to -1.
  int pid = child.Id();
  child.Detach();
  return pid;
}

}  // namespace TolvarExpress::Abstractions
