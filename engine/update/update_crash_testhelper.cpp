// Runs one package update of an install root from a published content folder
// and kills itself with SIGKILL where told:
//   update_crash_testhelper <root> <content> <release.json> <crash-point label>   at that point of the commit
//   update_crash_testhelper <root> <content> <release.json> op:N                  after the commit's Nth operation
//   update_crash_testhelper <root> <content> <release.json> chunk:N               when the Nth chunk is requested
//   update_crash_testhelper <root> <content> <release.json> step:N                right after the run's Nth disk step
//                                                                                 (a rename, link, unlink, folder
//                                                                                 creation or removal)
//   update_crash_testhelper <root> <content> <release.json> commit-step:N         right after the Nth disk step from
//                                                                                 the moment the journal is written
//   update_crash_testhelper <root> <content> <release.json> xdev-copy:N           with every folder its own file
//                                                                                 system, when the Nth copy into the
//                                                                                 install tree is complete but not yet
//                                                                                 renamed into place
//   update_crash_testhelper <root> <content> <release.json> none                  never
//   update_crash_testhelper <root> <content> <release.json> count                 never; prints
//                                                                                 "steps=A commit-steps=B"
// Exit code 0 when the update completed, 2 on a usage error, 3 on any failure.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "engine/manifests/tolvar_json.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/update/update_engine.hpp"
#include "engine/update/update_test_fixture.hpp"
#include "test-support/cross_device_rename.hpp"

namespace {

using namespace TolvarExpress;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The disk steps are counted by defining the C library's functions for them in
// this executable: the engine's code, linked in statically, calls these, which
// make the system calls themselves. Steps come from the prefetch's threads too.
std::atomic<long> steps{0};
std::atomic<long> kill_after_step{0};

int Step(long result) {
  if (result == 0 && ++steps == kill_after_step.load()) ::kill(::getpid(), SIGKILL);
  return static_cast<int>(result);
}

std::string FolderPath(int folder, const char* name) {
  if (name[0] == '/' || folder == AT_FDCWD) return name;
  char buffer[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), buffer, sizeof buffer);
  return (n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("?")) + "/" + name;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  return Step(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  return Step(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}
extern "C" int link(const char* from, const char* to) noexcept {
  return Step(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}
extern "C" int unlink(const char* path) noexcept { return Step(::syscall(SYS_unlinkat, AT_FDCWD, path, 0)); }
extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  return Step(::syscall(SYS_unlinkat, dir, path, flags));
}
extern "C" int rmdir(const char* path) noexcept { return Step(::syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR)); }
extern "C" int remove(const char* path) noexcept {
  long result = ::syscall(SYS_unlinkat, AT_FDCWD, path, 0);
  if (result != 0 && errno == EISDIR) return rmdir(path);
  return Step(result);
}
extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  return Step(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}
extern "C" int mkdirat(int dir, const char* path, mode_t mode) noexcept {
  return Step(::syscall(SYS_mkdirat, dir, path, mode));
}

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
    if (StartsWith(mode, "step:")) kill_after_step = std::atol(mode.c_str() + 5);
    const long commit_step = StartsWith(mode, "commit-step:") ? std::atol(mode.c_str() + 12) : 0;
    long steps_before_commit = 0;

    std::optional<TolvarTest::CrossDeviceRenames> cross_device;
    if (StartsWith(mode, "xdev-copy:")) {
      const long kill_at = std::atol(mode.c_str() + 10);
      const std::string control = paths.ControlDir();
      cross_device.emplace(
          [kill_at, control, copies = 0L](int source_folder, const char* source, int, const char*) mutable {
            const std::string from = FolderPath(source_folder, source);
            if (from.find(Fs::AtomicFile::TempFileInfix) == std::string::npos || StartsWith(from, control + "/"))
              return;
            if (++copies == kill_at) ::kill(::getpid(), SIGKILL);
          });
    }

    long ops = 0;
    const long kill_after_op = StartsWith(mode, "op:") ? std::atol(mode.c_str() + 3) : 0;
    Engine::UpdateSeams seams;
    seams.CommitCrashHook = [&](const std::string& label) {
      if (label == Transaction::CrashPointJournalWritten) {
        steps_before_commit = steps.load();
        if (commit_step > 0) kill_after_step = steps_before_commit + commit_step;
      }
      if (label == mode) ::kill(::getpid(), SIGKILL);
      if (StartsWith(label, std::string(Transaction::CrashPointOpApplied)) && ++ops == kill_after_op)
        ::kill(::getpid(), SIGKILL);
    };
    Engine::UpdateEngine engine(paths, source, store, Transaction::RecoveryService(paths, store), nullptr, nullptr,
                                std::move(seams));
    Engine::UpdateOptions options;
    options.DownloadParallelism = 2;
    engine.Update(*release, options, nullptr, {});
    if (mode == "count") std::printf("steps=%ld commit-steps=%ld\n", steps.load(), steps.load() - steps_before_commit);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update_crash_testhelper: %s\n", e.what());
    return 3;
  }
}
