#pragma once
// The install-state document of one install root. Reading falls back from the
// state file to its backup to a fresh default state; writing is atomic and
// keeps the previous file as the backup. Holds no state beyond its paths:
// safe to share. Exclusion between processes is the install lock's job.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/core/logger.hpp"
#include "engine/manifests/local_install_state.hpp"
#include "engine/state/install_paths.hpp"

namespace TolvarExpress::State {

class StateStore {
 public:
  // log: told when Read passes over a state file it cannot read; none for
  // no logging.
  explicit StateStore(InstallPaths paths, std::shared_ptr<Core::ILogger> log = nullptr);

  const InstallPaths& Paths() const noexcept { return paths_; }

  // The state file's state, else the backup's, else a new default state.
  // Never writes anything; logs a warning naming the files when it falls
  // back from a state file that is unreadable (or missing beside a backup). Errors other than I/O and malformed documents (for
  // example access denied) propagate.
  Manifests::LocalInstallState Read() const;

  // True with state set when path holds a readable state document. False
  // (state empty) for a missing file, anything but a regular file (a folder,
  // a link, a FIFO or device: read without waiting, see Fs::ReadControlFile),
  // an I/O error, text that is not a valid state document, or the JSON null
  // literal. Other errors propagate.
  static bool TryRead(const std::string& path, std::optional<Manifests::LocalInstallState>& state);

  // Creates the control folders and stores state atomically; the file it
  // replaces becomes the backup. On failure the previous state file is intact.
  void Write(const Manifests::LocalInstallState& state, std::stop_token token = {}) const;

 private:
  InstallPaths paths_;
  std::shared_ptr<Core::ILogger> log_;
};

}  // namespace TolvarExpress::State
