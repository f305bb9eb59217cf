/*
 * Checks that an install lock shuts out a second holder, both within one process and between
 * processes, and that the lock file exists while the lock is held and is gone after release.
 * Contention inside the process goes through ExpectTimeout; contention from outside comes from a
 * helper program whose exit code carries the result. The tests and the helper coordinate through
 * marker files in a temporary folder, so the order of writing and waiting matters. The last test
 * reads /proc, which ties it to Linux, to show that a child process does not receive the lock's
 * descriptor.
 */
#include "engine/locking/install_lock.hpp"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/abstractions/child_process.hpp"
#include "engine/abstractions/process_runner.hpp"
#include "engine/abstractions/tolvar_exception.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace TolvarExpress::Locking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Abstractions::ChildProcess;
using Clock = std::chrono::steady_clock;

const fs::path kHelper = fs::path(TOLVAR_TESTHELPER_DIR) / "install_lock_testhelper";

// The first argument picks the helper's mode. In the "try" mode exit code 0 means acquired and 3
// means the expected timeout error, while 1 stands for other failures.
ChildProcess StartHelper(std::vector<std::string> arguments) {
  return ChildProcess::Start({kHelper, std::move(arguments), std::nullopt, false});
}

// Catches the exception by hand because the message and the absence of an inner exception are
// checked too. An exception of an unrelated type escapes and fails the calling test.
void ExpectTimeout(const fs::path& lock_file, std::chrono::milliseconds timeout) {
  try {
    InstallLock::Acquire(lock_file, timeout);
    ADD_FAILURE() << "the lock was acquired";
  } catch (const Abstractions::TolvarException& e) {
    EXPECT_EQ(e.Message(), InstallLockTimeoutMessage);
    EXPECT_FALSE(e.InnerException());
  }
}

// The descriptors of process pid (or our own) that refer to path.
std::vector<int> DescriptorsOn(const fs::path& path, const std::string& pid = "self") {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code ec;
    // A descriptor may close between the listing and this call; the error code overload then
    // yields an empty path, which matches nothing, instead of throwing. The comparison is by exact
    // path text.
    if (fs::read_symlink(entry.path(), ec) == path) found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

TEST(InstallLockTest, HoldsTheFileAndRemovesItOnRelease) {
  TolvarTest::TempDir dir;
  fs::path lock_file = dir / "install.lock";
  TolvarTest::WriteFileText(lock_file, "");  // a leftover file blocks nobody
  {
    InstallLock lock = InstallLock::Acquire(lock_file, 0ms);
    EXPECT_TRUE(fs::exists(lock_file));
    EXPECT_EQ(lock.LockFile(), lock_file);
    InstallLock moved = std::move(lock);
    lock.Dispose();  // the moved-from lock releases nothing
    EXPECT_TRUE(fs::exists(lock_file));
  }
  EXPECT_FALSE(fs::exists(lock_file));
  InstallLock again = InstallLock::Acquire(lock_file, 0ms);
  again.Dispose();
  // A second Dispose must do nothing, and so must the destructor that follows at the end of the
  // test.
  again.Dispose();
  EXPECT_FALSE(fs::exists(lock_file));
}

TEST(InstallLockTest, SecondHolderInTheSameProcessTimesOut) {
  TolvarTest::TempDir dir;
  fs::path lock_file = dir / "install.lock";
  InstallLock lock = InstallLock::Acquire(lock_file, 0ms);

  ExpectTimeout(lock_file, 0ms);  // one attempt, no wait
  // Only the floor of a wait is checked: ending early is the fault, and a
  // loaded machine can only make it later.
  auto started = Clock::now();
  ExpectTimeout(lock_file, 300ms);
  EXPECT_GE(Clock::now() - started, 300ms);

  lock.Dispose();
  // The returned lock is a temporary, so it is released again at the end of this statement.
  EXPECT_NO_THROW(InstallLock::Acquire(lock_file, 0ms));
}

TEST(InstallLockTest, AcquireOnAFreshRootCreatesTheControlFolders) {
  TolvarTest::TempDir dir;
  State::InstallPaths paths((dir / "root").string(), "bootstrapper");
  {
    InstallLock lock = InstallLock::Acquire(paths, 0ms);
    EXPECT_EQ(lock.LockFile(), fs::path(paths.LockFile()));
    EXPECT_TRUE(fs::exists(paths.LockFile()));
    EXPECT_TRUE(fs::is_directory(paths.JournalDir()));
    EXPECT_TRUE(fs::is_directory(paths.CacheDir()));
    // The overload taking InstallPaths and the one taking a plain path must contend for the same
    // file.
    ExpectTimeout(paths.LockFile(), 0ms);
  }
  EXPECT_FALSE(fs::exists(paths.LockFile()));
}

TEST(InstallLockTest, MissingFolderIsRaisedAtOnce) {
  TolvarTest::TempDir dir;
  // With a missing parent folder, waiting cannot help, so the error must be the missing file and
  // not the timeout, even though 5 seconds are allowed.
  EXPECT_THROW(InstallLock::Acquire(dir / "missing/install.lock", 5s), Core::FileNotFoundException);
}

TEST(InstallLockTest, ExcludesOtherProcessesUntilReleased) {
  TolvarTest::TempDir dir;
  fs::path lock_file = dir / "install.lock";
  fs::path ready = dir / "ready";
  fs::path release = dir / "release";
  ChildProcess holder = StartHelper({"hold", lock_file.string(), ready.string(), release.string()});
  // The helper creates this file after it has acquired the lock, so the timeouts below cannot pass
  // or fail by a race with its start.
  ASSERT_TRUE(TolvarTest::WaitUntil([&] { return fs::exists(ready); }));

  ExpectTimeout(lock_file, 100ms);
  EXPECT_EQ(StartHelper({"try", lock_file.string()}).WaitForExit({}), 3);  // the exact message over there too

  // Must come before the Acquire below: the helper keeps the lock until this file appears, or for
  // a minute.
  TolvarTest::WriteFileText(release, "");
  InstallLock lock = InstallLock::Acquire(lock_file, TolvarTest::HungTestLimit);  // once the holder lets go
  EXPECT_EQ(holder.WaitForExit({}), 0);
  // The roles are now swapped: this process holds the lock and the helper is refused, until
  // Dispose lets the next one in.
  EXPECT_EQ(StartHelper({"try", lock_file.string()}).WaitForExit({}), 3);
  lock.Dispose();
  EXPECT_EQ(StartHelper({"try", lock_file.string()}).WaitForExit({}), 0);
}

TEST(InstallLockTest, LockedIncrementsFromFourProcessesAreNeverLost) {
  TolvarTest::TempDir dir;
  fs::path lock_file = dir / "install.lock";
  fs::path counter = dir / "counter";
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 200;
  fs::path go = dir / "go";
  std::vector<ChildProcess> workers;
  for (int i = 0; i < kProcesses; ++i) {
    workers.push_back(
        StartHelper({"increment", lock_file.string(), counter.string(), std::to_string(kIncrements), go.string()}));
  }
  auto started = Clock::now();
  TolvarTest::WriteFileText(go, "");  // all start together, so they contend
  for (auto& worker : workers) EXPECT_EQ(worker.WaitForExit({}), 0);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  // The helper reads a missing counter as 0, so 4 x 200 increments must end at 800. If two holders
  // overlapped, both could read 5 and both write 6, and the total would fall short.
  EXPECT_EQ(TolvarTest::ReadFileText(counter), std::to_string(kProcesses * kIncrements));
  EXPECT_FALSE(fs::exists(lock_file));
  std::cout << "[ stress   ] " << kProcesses << " processes x " << kIncrements << " locked increments: counter "
            << TolvarTest::ReadFileText(counter) << " in " << elapsed.count() << " ms\n";
}

TEST(InstallLockTest, DescriptorIsNeverInherited) {
  TolvarTest::TempDir dir;
  fs::path lock_file = dir / "install.lock";
  InstallLock lock = InstallLock::Acquire(lock_file, 0ms);

  std::vector<int> own = DescriptorsOn(lock_file);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(::fcntl(own[0], F_GETFD) & FD_CLOEXEC);

  // The child outlives the checks (it is ended here), however slow the machine.
  int pid = Abstractions::SystemProcessRunner::Instance()->Start({kHelper.string(), {"sleep", "600000"}, {}, false});
  // Guards the kill below as well: kill with 0 or a negative pid addresses process groups or many
  // processes, not one child.
  ASSERT_GT(pid, 0);
  // posix_spawn returns once the program runs, so the child's table is final.
  EXPECT_TRUE(DescriptorsOn(lock_file, std::to_string(pid)).empty());
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid) + "/fd"));
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace TolvarExpress::Locking
