// Stages the release-2 transaction of the shared fixture under an install root
// at release 1 and commits it, killing itself with SIGKILL where told:
//   txn_crash_testhelper <root> <crash-point label>   at that crash point
//   txn_crash_testhelper <root> stage-only            after staging, before the commit
//   txn_crash_testhelper <root> after-step:N          right after the commit's Nth step on
//                                                     disk (a rename, link or unlink of the
//                                                     engine's own code), inside operations too
//   txn_crash_testhelper <root> none                  never (the commit completes); prints
//                                                     "steps=K", the commit's number of steps
//   txn_crash_testhelper <root> recover-trace         no commit: recovers the root and prints
//                                                     each disk step and folder flush it made,
//                                                     one a line ("unlink P", "rename A B",
//                                                     "rmdir P", "fsync P"), for checks of
//                                                     what survives a power loss
//   txn_crash_testhelper <root> commit-trace          like none, printing the commit's steps and
//                                                     flushes (also "syncfs P") the same way
// Exit code 0 when it was not killed, 2 on a usage error, 3 on any failure.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/transaction/recovery_service.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/transaction/txn_test_fixture.hpp"

namespace {

// The disk steps of the commit are counted by defining the C library's
// renaming and unlinking functions in this executable: the engine's code,
// linked in statically, calls these, which make the system calls themselves.
bool counting = false;
long steps = 0;
long kill_after_step = 0;

int Step(long result) {
  if (counting && result == 0 && ++steps == kill_after_step) ::kill(::getpid(), SIGKILL);
  return static_cast<int>(result);
}

// In the tracing modes every successful step is printed with absolute paths.
// Volatile: only the replaced C library functions read it, and the optimiser
// may not see that the engine's code calls them.
volatile bool tracing = false;

std::string FdPath(int fd) {
  char buffer[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("?");
}

std::string AtPath(int dir, const char* path) {
  if (path[0] == '/' || dir == AT_FDCWD) return path;
  return FdPath(dir) + "/" + path;
}

long Trace(long result, const char* what, const std::string& first, const std::string& second = {}) {
  if (tracing && result == 0)
    std::printf("%s %s%s%s\n", what, first.c_str(), second.empty() ? "" : " ", second.c_str());
  return result;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  return Step(Trace(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0), "rename", from, to));
}
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  return Step(Trace(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags), "rename", AtPath(from_dir, from),
                    AtPath(to_dir, to)));
}
extern "C" int link(const char* from, const char* to) noexcept {
  return Step(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}
extern "C" int unlink(const char* path) noexcept {
  return Step(Trace(::syscall(SYS_unlinkat, AT_FDCWD, path, 0), "unlink", path));
}
// Seen only while tracing (folder deletions go through these), never counted.
extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  const std::string full = AtPath(dir, path);
  return static_cast<int>(
      Trace(::syscall(SYS_unlinkat, dir, path, flags), (flags & AT_REMOVEDIR) ? "rmdir" : "unlink", full));
}
extern "C" int rmdir(const char* path) noexcept {
  return static_cast<int>(Trace(::syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR), "rmdir", path));
}
extern "C" int remove(const char* path) noexcept {
  long result = ::syscall(SYS_unlinkat, AT_FDCWD, path, 0);
  if (result != 0 && errno == EISDIR) return rmdir(path);
  return static_cast<int>(Trace(result, "unlink", path));
}
extern "C" int fsync(int fd) {
  const std::string path = tracing ? FdPath(fd) : std::string();
  return static_cast<int>(Trace(::syscall(SYS_fsync, fd), "fsync", path));
}

extern "C" int syncfs(int fd) noexcept {
  const std::string path = tracing ? FdPath(fd) : std::string();
  return static_cast<int>(Trace(::syscall(SYS_syncfs, fd), "syncfs", path));
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT LABEL|stage-only|none\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string crash_at = argv[2];
  try {
    if (crash_at == "recover-trace") {
      auto paths = TolvarTest::Txn::PathsFor(root);
      tracing = true;
      TolvarExpress::Transaction::RecoveryService(paths, TolvarExpress::State::StateStore(paths)).RecoverPending();
      tracing = false;
      return 0;
    }
    auto journal = TolvarTest::Txn::StageRelease2(root);
    if (crash_at == "stage-only") ::kill(::getpid(), SIGKILL);

    auto paths = TolvarTest::Txn::PathsFor(root);
    TolvarExpress::Transaction::TransactionRunner runner(paths, TolvarExpress::State::StateStore(paths));
    runner.CrashHook = [&](const std::string& label) {
      if (label == crash_at) ::kill(::getpid(), SIGKILL);
    };
    const std::string step_prefix = "after-step:";
    if (crash_at.rfind(step_prefix, 0) == 0) kill_after_step = std::atol(crash_at.c_str() + step_prefix.size());
    counting = true;
    tracing = crash_at == "commit-trace";
    runner.Commit(journal);
    tracing = false;
    counting = false;
    std::printf("steps=%ld\n", steps);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "txn_crash_testhelper: %s\n", e.what());
    return 3;
  }
}
