#include "engine/state/state_store.hpp"

#include <sys/stat.h>

#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/manifests/tolvar_json.hpp"

namespace TolvarExpress::State {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

StateStore::StateStore(InstallPaths paths, std::shared_ptr<Core::ILogger> log)
    : paths_(std::move(paths)), log_(log ? std::move(log) : Core::NullLogger::Instance()) {}

Manifests::LocalInstallState StateStore::Read() const {
  std::optional<Manifests::LocalInstallState> state;
  const std::string file = paths_.StateFile();
  const std::string backup = paths_.StateBackupFile();
  if (TryRead(file, state)) return std::move(*state);
  // Only a first run has neither file; anything else passed over here may
  // be an install state lost, which a support log must show.
  if (TryRead(backup, state)) {
    log_->Warning("The install state {File} could not be read; using its backup {Backup}",
                  {{"File", file}, {"Backup", backup}});
    return std::move(*state);
  }
  if (Exists(file) || Exists(backup))
    log_->Warning("Neither the install state {File} nor its backup {Backup} could be read; starting from a new state",
                  {{"File", file}, {"Backup", backup}});
  return Manifests::LocalInstallState{};
}

bool StateStore::TryRead(const std::string& path, std::optional<Manifests::LocalInstallState>& state) {
  state.reset();
  try {
    // Nothing there (file-not-found), or anything but a regular file (a
    // folder, a link, a FIFO that would hold the read for ever): unreadable.
    state = Manifests::TolvarJson::Deserialize<Manifests::LocalInstallState>(Fs::ReadControlFile(path));
  } catch (const Core::IOException&) {
    return false;
  } catch (const Core::JsonException&) {
    return false;
  }
  return state.has_value();
}

void StateStore::Write(const Manifests::LocalInstallState& state, std::stop_token token) const {
  paths_.EnsureControlDirs();
  std::string text = Manifests::TolvarJson::SerializePretty(state);
  Fs::AtomicFile::WriteAllText(paths_.StateFile(), text, true, std::move(token));
}

}  // namespace TolvarExpress::State
