#pragma once
// A started child program, for the engine's process-based services. The child
// gets the default signal handling, an empty signal mask and none of our
// descriptors beyond 0, 1 and 2 (everything else is closed in the child, even
// a descriptor someone opened without close-on-exec), so it can never keep one
// of our lock files or pipes alive. A child that is not waited for is reaped on
// a background thread, so no zombie is left behind.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/unique_fd.hpp"

namespace TolvarExpress::Abstractions {

struct ChildStartOptions {
  // A name without '/' is looked up on PATH; a relative path is taken from
  // our working folder, whatever WorkingDirectory says.
  std::filesystem::path Program;
  std::vector<std::string> Arguments;  // argv[1..], passed as they are
  // Our own working folder when none.
  std::optional<std::filesystem::path> WorkingDirectory;
  bool CaptureStandardError = false;
};

class ChildProcess {
 public:
  // Raises the errno kind of the failure (Core::FileNotFoundException for a
  // missing program or working folder).
  static ChildProcess Start(const ChildStartOptions& options);

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), stderr_fd_(std::move(other.stderr_fd_)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releases our handles; a child not yet waited for is handed to the reaper.
  ~ChildProcess();

  pid_t Id() const noexcept { return pid_; }

  // The captured standard error up to its end (the child closed it, usually by
  // exiting). Core::OperationCanceledException when token is stopped first.
  std::string ReadStandardErrorToEnd(std::stop_token token);

  // Waits for the child to end and reaps it. The exit code, or 128 + the
  // signal number when a signal ended it. Core::OperationCanceledException
  // when token is stopped first (the child keeps running).
  int WaitForExit(std::stop_token token);

  // Gives the child up: it is reaped in the background when it ends.
  void Detach() noexcept;

 private:
  ChildProcess(pid_t pid, Core::UniqueFd stderr_fd) noexcept : pid_(pid), stderr_fd_(std::move(stderr_fd)) {}

  pid_t pid_ = -1;
  Core::UniqueFd stderr_fd_;
};

}  // namespace TolvarExpress::Abstractions
