// Runs the monolith update of the shared fixture (bundle 1 installed, the
// archive of release 2 published) and kills itself with SIGKILL where told:
//   monolith_crash_testhelper <dir> <point>
// <point> is a commit crash-point label (an operation's label without its
// path matches every operation), "apply:1" (the download done, before
// unpacking), "apply:2" (unpacked, before the commit) or "none" (never).
// Exit code 0 when it was not killed, 2 on a usage error, 3 on any failure.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "engine/update/monolith_test_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path dir = argv[1];
  const std::string point = argv[2];
  try {
    TolvarExpress::Engine::UpdateSeams seams;
    seams.CommitCrashHook = [&](const std::string& label) {
      if (label.rfind(point, 0) == 0) ::kill(::getpid(), SIGKILL);
    };
    auto installer =
        TolvarTest::Monolith::InstallerFor(dir, TolvarTest::Monolith::Bundle2Extractor(), nullptr, std::move(seams));
    int applies = 0;
    auto progress = [&](const TolvarExpress::Engine::UpdateProgress& p) {
      if (p.Phase == TolvarExpress::Engine::ApplyPhase && point == "apply:" + std::to_string(++applies))
        ::kill(::getpid(), SIGKILL);
    };
    installer.Update(TolvarTest::Monolith::Release2(), std::nullopt, progress, {});
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}
