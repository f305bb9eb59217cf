// Runs one package update of an install root from a published content folder
// and kills itself with SIGKILL where told:
//   update_crash_testhelper <root> <content> <release.json> <crash-point label>   at that point of the commit
//   update_crash_testhelper <root> <content> <release.json> op:N                  after the commit's Nth operation
//   update_crash_testhelper <root> <content> <release.json> chunk:N               when the Nth chunk is requested
//   update_crash_testhelper <root> <content> <release.json> none                  never
// Exit code 0 when the update completed, 2 on a usage error, 3 on any failure.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/manifests/tolvar_json.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/update/update_engine.hpp"
#include "engine/update/update_test_fixture.hpp"

namespace {

using namespace TolvarExpress;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ROOT CONTENT RELEASE MODE\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string mode = argv[4];
  try {
    auto release =
        Manifests::TolvarJson::Deserialize<Manifests::ReleaseManifest>(TolvarTest::ReadFileText(argv[3]));
    auto source = std::make_shared<TolvarTest::Update::FakeContentSource>(argv[2]);
    std::atomic<long> chunks{0};
    if (StartsWith(mode, "chunk:")) {
      const long kill_at = std::atol(mode.c_str() + 6);
      source->OnRequest = [&chunks, kill_at](const std::string& key) {
        if (Publishing::CdnKeys::IsChunk(key) && ++chunks == kill_at) ::kill(::getpid(), SIGKILL);
      };
    }
    State::InstallPaths paths(root, "Bootstrapper");
    State::StateStore store(paths);
    long ops = 0;
    const long kill_after_op = StartsWith(mode, "op:") ? std::atol(mode.c_str() + 3) : 0;
    Engine::UpdateSeams seams;
    seams.CommitCrashHook = [&](const std::string& label) {
      if (label == mode) ::kill(::getpid(), SIGKILL);
      if (StartsWith(label, std::string(Transaction::CrashPointOpApplied)) && ++ops == kill_after_op)
        ::kill(::getpid(), SIGKILL);
    };
    Engine::UpdateEngine engine(paths, source, store, Transaction::RecoveryService(paths, store), nullptr, nullptr,
                                std::move(seams));
    Engine::UpdateOptions options;
    options.DownloadParallelism = 2;
    engine.Update(*release, options, nullptr, {});
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update_crash_testhelper: %s\n", e.what());
    return 3;
  }
}
