// Rewrites a large install-state document in a loop until it is killed.
// Usage: state_store_testhelper <install root>
// Prints "ready" once two writes are done (so a state file and a backup
// exist), then keeps writing with an increasing release sequence.

#include <cstdio>
#include <string>

#include "engine/manifests/local_install_state.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/state/state_store.hpp"

using namespace TolvarExpress;

constexpr std::size_t kDocumentSize = 1024 * 1024;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <install root>\n", argv[0]);
    return 2;
  }
  State::StateStore store(State::InstallPaths(argv[1], "bootstrapper"));
  Manifests::LocalInstallState state = store.Read();
  if (state.Packages.size() == 0) {
    for (int i = 0; i < 2000; ++i) {
      std::string name = "package-" + std::to_string(i);
      state.Packages.Set(name, Manifests::InstalledPackage{name, "1.0." + std::to_string(i),
                                                           std::string(64, 'c'), std::nullopt});
    }
    // Padded so that the document is 1 MiB.
    std::size_t size = Manifests::TolvarJson::SerializePretty(state).size();
    state.ReleaseId = std::string(size < kDocumentSize ? kDocumentSize - size : 0, 'r');
  }
  for (int writes = 0;; ++writes) {
    ++state.ReleaseSeq;
    store.Write(state);
    if (writes == 1) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}
