#pragma once
// Starts the installed application from its start description and hands back
// the started process, so the caller can tell whether it still runs. The
// child gets none of our descriptors beyond 0, 1 and 2 and is reaped in the
// background when it ends.

#include <optional>

#include "Quarn.Installer/services/process_handle.hpp"
#include "engine/abstractions/process_runner.hpp"

namespace Quarn {

class ProcessLauncher {
 public:
  // The started process, or none when the platform started none. A program
  // that cannot be started raises the platform's error (Core::FileNotFound
  // for a missing program). Arguments reach the program unchanged, without a
  // shell; no working folder means the program's own folder.
  static std::optional<ProcessHandle> Start(const TolvarExpress::Abstractions::ProcessStartSpec& start_info);
};

}  // namespace Quarn
