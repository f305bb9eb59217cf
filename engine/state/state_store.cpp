#include "engine/state/state_store.hpp"

#include <sys/stat.h>

#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/manifests/tolvar_json.hpp"

namespace TolvarExpress::State {

StateStore::StateStore(InstallPaths paths) : paths_(std::move(paths)) {}

Manifests::LocalInstallState StateStore::Read() const {
  std::optional<Manifests::LocalInstallState> state;
  if (TryRead(paths_.StateFile(), state)) return std::move(*state);
  if (TryRead(paths_.StateBackupFile(), state)) return std::move(*state);
  return Manifests::LocalInstallState{};
}

bool StateStore::TryRead(const std::string& path, std::optional<Manifests::LocalInstallState>& state) {
  state.reset();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  try {
    state = Manifests::TolvarJson::Deserialize<Manifests::LocalInstallState>(Fs::ReadAllText(path));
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
