/*
 * Runs the file operations against real files in a temporary folder and checks what is left on
 * disk afterwards: contents, modes, backups and stray names. Conditions that are hard to produce
 * for real are put in by scoped objects that replace a process-wide hook while they live: the
 * sleep of the retry routine, the hard link and the rename. Such an object must therefore exist
 * before the call it is meant to affect. Failures expected to be retried mostly run under the
 * sleep recorder, so the test does not wait and can compare the delays with the table.
 */
#include "engine/fs/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "test-support/cross_device_rename.hpp"
#include "test-support/no_hard_links.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/unprivileged_child.hpp"

namespace TolvarExpress::Fs {
namespace {

namespace stdfs = std::filesystem;
using TolvarTest::ReadFileText;
using TolvarTest::WriteFileText;

// Records Retry's sleeps instead of sleeping.
class RecordedDelays {
 public:
  // The lambda keeps a pointer to this object, so the object must stay where it was built. The
  // scope member cannot be copied, which rules out copying or moving the recorder as well.
  RecordedDelays()
      : scope_([this](std::chrono::milliseconds d) { delays_.push_back(static_cast<int>(d.count())); }) {}
  const std::vector<int>& Delays() const { return delays_; }
  void Clear() { delays_.clear(); }

 private:
  // Declared before scope_ so that it is built before the sleeper that appends to it is installed,
  // and destroyed after that sleeper is gone.
  std::vector<int> delays_;
  ScopedRetrySleeper scope_;
};

// The sleeps expected from an action that fails on every run: all eight entries, in table order.
std::vector<int> AllDelays() { return {AtomicFile::Delays.begin(), AtomicFile::Delays.end()}; }

void MakeReadOnly(const stdfs::path& path) { ::chmod(path.c_str(), 0444); }

// Looks at the owner's write bit alone. stat follows links, so for a link the answer is about its
// target, and a path that cannot be examined counts as not read-only.
bool IsReadOnly(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

// Directory iteration has no defined order, so the names are sorted to let tests compare them with
// a fixed list. Comparing the whole list also exposes leftover temporary files.
std::vector<std::string> Names(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFileRetry, RetriesOnlyIoAndAccessErrors) {
  struct Case {
    const char* message;
    std::function<void()> fail;
    bool retried;
  };
  const Case cases[] = {
      {"io", [] { throw Core::IOException("io"); }, true},
      {"not found", [] { throw Core::FileNotFoundException("not found"); }, true},
      {"access denied", [] { throw Core::UnauthorizedAccessException("access denied"); }, true},
      {"argument", [] { throw Core::ArgumentException("argument"); }, false},
      {"invalid operation", [] { throw Core::InvalidOperationException("invalid operation"); }, false},
      {"canceled", [] { throw Core::OperationCanceledException("canceled"); }, false},
      {"engine", [] { throw Abstractions::TolvarException("engine"); }, false},
      {"timeout", [] { throw Core::TimeoutException("timeout"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new recorder for each case, so sleeps from an earlier case cannot count in this one.
    RecordedDelays delays;
    int runs = 0;
    try {
      AtomicFile::Retry([&] {
        ++runs;
        c.fail();
      });
      // Reached when Retry swallows the error and returns. ADD_FAILURE records the failure without
      // throwing, so the handler below does not hide it.
      ADD_FAILURE() << "no error";
    } catch (const Core::Exception& e) {
      EXPECT_STREQ(e.what(), c.message);  // the action's own error, unchanged
    }
    // Nine runs are the first attempt plus one after each of the eight delays. An error that is
    // not retried ends after one run with no sleep.
    EXPECT_EQ(runs, c.retried ? 9 : 1);
    EXPECT_EQ(delays.Delays(), c.retried ? AllDelays() : std::vector<int>{});
  }
}

TEST(AtomicFileRetry, StopsAtTheFirstSuccessAndRethrowsTheLastError) {
  RecordedDelays delays;
  int runs = 0;
  AtomicFile::Retry([&] {
    // Runs 1, 2 and 3 throw and run 4 returns, so three sleeps are recorded: 10, 20 and 50.
    if (++runs < 4) throw Core::IOException("transient");
  });
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(delays.Delays(), std::vector<int>(AtomicFile::Delays.begin(), AtomicFile::Delays.begin() + 3));

  runs = 0;
  try {
    // The run number goes into the message to tell the errors apart. Runs 1 to 8 are swallowed,
    // and the error of run 9 must be the one that comes out.
    AtomicFile::Retry([&] { throw Core::IOException("run " + std::to_string(++runs)); });
  } catch (const Core::IOException& e) {
    EXPECT_EQ(e.Message(), "run 9");
  }
}

TEST(AtomicFileRetry, RealAccessDeniedIsRetriedThenPropagates) {
  TolvarTest::TempDir dir;
  WriteFileText(dir / "src", "s");
  stdfs::create_directory(dir / "locked");
  // Without write permission the folder can be entered but no entry can be created in it, which
  // makes the rename fail with an access error.
  stdfs::permissions(dir / "locked", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  // Root ignores permission bits, so the move has to run without those privileges. The lambda
  // reports its outcome as a number, which is checked outside.
  int code = TolvarTest::RunWithoutFilePrivileges([&] {
    RecordedDelays delays;
    try {
      AtomicFile::Move(dir / "src", dir / "locked/dst", false);
      return 1;
    } catch (const Core::UnauthorizedAccessException&) {
      return delays.Delays() == AllDelays() ? 0 : 4;
    } catch (...) {
      return 2;
    }
  });
  if (code == TolvarTest::kNoUnprivilegedChild) GTEST_SKIP() << "no unprivileged child available";
  EXPECT_EQ(code, 0) << "1: moved, 2: another error, 4: not retried with every delay";
  EXPECT_EQ(ReadFileText(dir / "src"), "s");
}

TEST(AtomicFileWrite, KeepsThePreviousFileAsBackup) {
  TolvarTest::TempDir dir;
  auto target = dir / "control/sub/state.json";
  auto backup = dir / "control/sub/state.json.bak";

  // No file exists yet, so there is nothing to back up even though keep_backup is true.
  AtomicFile::WriteAllText(target, "one", true);  // creates the missing folders
  EXPECT_EQ(ReadFileText(target), "one");
  EXPECT_FALSE(stdfs::exists(backup));

  AtomicFile::WriteAllText(target, "two", true);
  EXPECT_EQ(ReadFileText(target), "two");
  EXPECT_EQ(ReadFileText(backup), "one");

  // Both files are made read-only to show that neither the target being replaced nor the older
  // backup being overwritten blocks the write.
  MakeReadOnly(target);
  MakeReadOnly(backup);
  AtomicFile::WriteAllText(target, "three", true);
  EXPECT_EQ(ReadFileText(target), "three");
  EXPECT_EQ(ReadFileText(backup), "two");

  // Without keep_backup the existing backup is neither refreshed nor removed: it still holds
  // "two", not the "three" that was just replaced.
  AtomicFile::WriteAllText(target, "four", false);
  EXPECT_EQ(ReadFileText(target), "four");
  EXPECT_EQ(ReadFileText(backup), "two");
  EXPECT_EQ(Names(dir / "control/sub"), (std::vector<std::string>{"state.json", "state.json.bak"}));
}

TEST(AtomicFileWrite, WritesBytesExactly) {
  TolvarTest::TempDir dir;
  // 3 MiB plus 5 bytes is 3145733, an odd size, so a write in blocks of any even size ends with a
  // partial one.
  std::vector<std::byte> bytes(3 * 1024 * 1024 + 5);
  // The cast keeps the low eight bits. i * 7 repeats every 256 bytes, and i >> 13 adds one for
  // each further 8 KiB: byte 0 is 0 and byte 8192 is 1. Neighbouring 8 KiB blocks thus differ, and
  // swapping or repeating one would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7 + (i >> 13));
  AtomicFile::WriteAllBytes(dir / "blob", bytes, false);
  std::string read = ReadFileText(dir / "blob");
  // Must stop the test on a mismatch, since memcmp below reads bytes.size() bytes from both
  // buffers.
  ASSERT_EQ(read.size(), bytes.size());
  EXPECT_EQ(std::memcmp(read.data(), bytes.data(), bytes.size()), 0);
  AtomicFile::WriteAllBytes(dir / "empty", {}, false);
  EXPECT_EQ(stdfs::file_size(dir / "empty"), 0u);
}

TEST(AtomicFileWrite, CancellationLeavesTheTargetUntouched) {
  TolvarTest::TempDir dir;
  AtomicFile::WriteAllText(dir / "f", "old", false);
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  EXPECT_THROW(AtomicFile::WriteAllText(dir / "f", "new", true, stop.get_token()),
               Core::OperationCanceledException);
  EXPECT_EQ(ReadFileText(dir / "f"), "old");
  // keep_backup was true, so a missing backup shows that the write ended before the replacement
  // step.
  EXPECT_FALSE(stdfs::exists(dir / "f.bak"));
}

TEST(AtomicFileWrite, ConcurrentReaderSeesOnlyWholeContents) {
  TolvarTest::TempDir dir;
  auto target = dir / "doc";
  // The two texts differ in both letter and length, so a mixture, a truncated text or an empty one
  // equals neither and counts as torn.
  const std::string a(256 * 1024, 'a');
  const std::string b(200 * 1024, 'b');
  // The first write finishes before the reader starts, so the reader has a file to open from its
  // first pass.
  AtomicFile::WriteAllText(target, a, true);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = ReadFileText(target);
      if (text != a && text != b) ++torn;
    }
  });
  // Starts with b because a is already in place, so every write changes the content. Backups are
  // kept to cover the replacement path in which the target name must not go missing.
  for (int i = 0; i < 60; ++i) AtomicFile::WriteAllText(target, i % 2 ? a : b, true);
  // Must come before the join, because the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(AtomicFileSwap, OntoAMissingTargetMovesWithoutBackup) {
  TolvarTest::TempDir dir;
  WriteFileText(dir / "new", "n");
  AtomicFile::Swap(dir / "new", dir / "target", true);
  EXPECT_EQ(ReadFileText(dir / "target"), "n");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"target"});
}

TEST(AtomicFileSwap, FailedReplacementLeavesTargetAndBackupIntact) {
  TolvarTest::TempDir dir;
  RecordedDelays delays;
  WriteFileText(dir / "target", "current");
  WriteFileText(dir / "target.bak", "previous");
  // A missing source is an I/O error to Retry, so all eight delays are used before it propagates.
  // They add up to 1980 ms, which the recorder saves.
  EXPECT_THROW(AtomicFile::Swap(dir / "missing-source", dir / "target", true), Core::FileNotFoundException);
  EXPECT_EQ(delays.Delays(), AllDelays());
  EXPECT_EQ(ReadFileText(dir / "target"), "current");
  EXPECT_EQ(ReadFileText(dir / "target.bak"), "previous");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"target", "target.bak"}));  // no stray links
}

// Where the file system has no hard links, the replaced file is kept as a
// flushed copy instead: every later write works, the backup holds exactly the
// previous file (bytes and mode) and no temporary is left. Any other failure
// of the link still fails the write and leaves target and backup as they were.
TEST(AtomicFileSwap, WithoutHardLinksTheBackupIsACopy) {
  // The link errors that lead to a copy instead of a failed write.
  const std::pair<int, const char*> kinds[] = {
      {EPERM, "EPERM"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {EMLINK, "EMLINK"}, {EXDEV, "EXDEV"}};
  for (const auto& [error, name] : kinds) {
    SCOPED_TRACE(name);
    TolvarTest::TempDir dir;
    TolvarTest::NoHardLinks no_links(error);
    AtomicFile::WriteAllText(dir / "state.json", "one", true);
    stdfs::permissions(dir / "state.json", static_cast<stdfs::perms>(0640), stdfs::perm_options::replace);
    AtomicFile::WriteAllText(dir / "state.json", "two", true);
    AtomicFile::WriteAllText(dir / "state.json", "three", true);
    // Three writes but two links: the first write found no target to keep.
    EXPECT_EQ(no_links.Refused(), 2);
    EXPECT_EQ(ReadFileText(dir / "state.json"), "three");
    EXPECT_EQ(ReadFileText(dir / "state.json.bak"), "two");
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"state.json", "state.json.bak"}));
    // The first backup was a copy of a 0640 file; the second of the new one.
    AtomicFile::WriteAllText(dir / "other", "a", true);
    stdfs::permissions(dir / "other", static_cast<stdfs::perms>(0640), stdfs::perm_options::replace);
    AtomicFile::WriteAllText(dir / "other", "b", true);
    EXPECT_EQ(stdfs::status(dir / "other.bak").permissions() & stdfs::perms::all, static_cast<stdfs::perms>(0640));
  }

  TolvarTest::TempDir dir;
  RecordedDelays delays;
  // EIO is not one of the errors above, so no copy is made and the error goes through the retries
  // to the caller.
  TolvarTest::NoHardLinks broken(EIO);
  WriteFileText(dir / "target", "current");
  WriteFileText(dir / "target.bak", "previous");
  WriteFileText(dir / "new", "next");
  EXPECT_THROW(AtomicFile::Swap(dir / "new", dir / "target", true), Core::IOException);
  EXPECT_EQ(ReadFileText(dir / "target"), "current");
  EXPECT_EQ(ReadFileText(dir / "target.bak"), "previous");
  // The source is still there as well: a failed Swap does not consume it.
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"new", "target", "target.bak"}));
}

TEST(AtomicFileMove, WithoutOverwriteFailsOntoAnythingExistingAndKeepsBothSides) {
  TolvarTest::TempDir dir;
  RecordedDelays delays;
  WriteFileText(dir / "src", "source");
  WriteFileText(dir / "file", "existing");
  stdfs::create_directory(dir / "empty-folder");
  stdfs::create_directory(dir / "folder");

  EXPECT_THROW(AtomicFile::Move(dir / "src", dir / "file", false), Core::IOException);
  // Checked right after the first failure, because the recorder keeps adding up and the next two
  // calls append their own sleeps.
  EXPECT_EQ(delays.Delays(), AllDelays());
  EXPECT_THROW(AtomicFile::Move(dir / "src", dir / "empty-folder", false), Core::IOException);
  // A plain rename may replace an empty folder with another folder, so this case shows that the
  // existing destination is really refused.
  EXPECT_THROW(AtomicFile::MoveDirectory(dir / "folder", dir / "empty-folder", false), Core::IOException);

  EXPECT_EQ(ReadFileText(dir / "src"), "source");
  EXPECT_EQ(ReadFileText(dir / "file"), "existing");
  EXPECT_TRUE(stdfs::is_directory(dir / "folder"));
  EXPECT_TRUE(stdfs::is_empty(dir / "empty-folder"));
}

TEST(AtomicFileMove, OverwriteReplacesReadOnlyFilesAndMissingParentsAreCreated) {
  TolvarTest::TempDir dir;
  WriteFileText(dir / "src", "source");
  WriteFileText(dir / "dst", "old");
  MakeReadOnly(dir / "dst");
  AtomicFile::Move(dir / "src", dir / "dst", true);
  EXPECT_EQ(ReadFileText(dir / "dst"), "source");
  EXPECT_FALSE(stdfs::exists(dir / "src"));

  AtomicFile::Move(dir / "dst", dir / "a/b/c/moved", false);
  EXPECT_EQ(ReadFileText(dir / "a/b/c/moved"), "source");
}

TEST(AtomicFileMove, FolderMoves) {
  TolvarTest::TempDir dir;
  WriteFileText(dir / "src/inner/x", "x");
  // The destination is not empty, and a plain rename refuses such a folder. The old file must be
  // gone afterwards, which tells a replacement from a merge.
  WriteFileText(dir / "dst/old", "old");
  AtomicFile::MoveDirectory(dir / "src", dir / "dst", true);
  EXPECT_EQ(ReadFileText(dir / "dst/inner/x"), "x");
  EXPECT_FALSE(stdfs::exists(dir / "dst/old"));
  EXPECT_FALSE(stdfs::exists(dir / "src"));

  AtomicFile::MoveDirectory(dir / "dst", dir / "deep/er/moved", false);
  EXPECT_EQ(ReadFileText(dir / "deep/er/moved/inner/x"), "x");
}

// Between two file systems a move copies into a temporary sibling of the
// destination and renames that into place: modes and links survive, the
// source goes, and no temporary is left; a refused no-replace move keeps
// both sides.
TEST(AtomicFileMove, AcrossFileSystemsCopiesThenRenamesIntoPlace) {
  TolvarTest::TempDir dir;
  // Lives until the end of the test, so all the moves below run under it, both files and folders.
  TolvarTest::CrossDeviceRenames cross_device;
  WriteFileText(dir / "download/boot", "#!/bin/sh\n");
  // A newly written file is not normally executable, so finding 0755 at the destination shows that
  // the copy carried the mode over.
  stdfs::permissions(dir / "download/boot", static_cast<stdfs::perms>(0755), stdfs::perm_options::replace);
  WriteFileText(dir / "place/boot", "old");
  AtomicFile::Move(dir / "download/boot", dir / "place/boot", true);
  EXPECT_EQ(ReadFileText(dir / "place/boot"), "#!/bin/sh\n");
  EXPECT_EQ(stdfs::status(dir / "place/boot").permissions() & stdfs::perms::all, static_cast<stdfs::perms>(0755));
  EXPECT_FALSE(stdfs::exists(dir / "download/boot"));

  WriteFileText(dir / "staged/App/Contents/main", "bundle");
  stdfs::permissions(dir / "staged/App/Contents/main", static_cast<stdfs::perms>(0700), stdfs::perm_options::replace);
  // A relative link: its text must arrive unchanged, and read_symlink below compares that text
  // rather than the file behind it.
  stdfs::create_symlink("Contents/main", dir / "staged/App/run");
  WriteFileText(dir / "root/App/old", "old bundle");
  AtomicFile::MoveDirectory(dir / "staged/App", dir / "root/App", true);
  EXPECT_EQ(ReadFileText(dir / "root/App/Contents/main"), "bundle");
  EXPECT_EQ(stdfs::status(dir / "root/App/Contents/main").permissions() & stdfs::perms::all,
            static_cast<stdfs::perms>(0700));
  EXPECT_EQ(stdfs::read_symlink(dir / "root/App/run"), "Contents/main");
  EXPECT_FALSE(stdfs::exists(dir / "root/App/old"));
  EXPECT_FALSE(stdfs::exists(dir / "staged/App"));

  // Created only now because the moves above are expected to succeed. The refused one below is an
  // I/O error and would otherwise wait through its retries.
  RecordedDelays delays;
  WriteFileText(dir / "other/boot", "second");
  EXPECT_THROW(AtomicFile::Move(dir / "other/boot", dir / "place/boot", false), Core::IOException);
  EXPECT_EQ(ReadFileText(dir / "other/boot"), "second");
  EXPECT_EQ(ReadFileText(dir / "place/boot"), "#!/bin/sh\n");
  // Temporary siblings are made beside the destination, so the two destination folders are the
  // ones to search.
  for (const stdfs::path& folder : {dir / "place", dir / "root"})
    for (const auto& entry : stdfs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(AtomicFile::TempFileInfix), std::string::npos) << entry.path();
}

TEST(AtomicFileDelete, MissingPathsAreFineAndLinksAreNotFollowed) {
  TolvarTest::TempDir dir;
  RecordedDelays delays;
  AtomicFile::Delete(dir / "missing");
  AtomicFile::DeleteDirectory(dir / "missing");
  // No sleeps means that a missing path was accepted on the first run, not after failed attempts.
  EXPECT_TRUE(delays.Delays().empty());

  WriteFileText(dir / "ro", "x");
  MakeReadOnly(dir / "ro");
  AtomicFile::Delete(dir / "ro");
  EXPECT_FALSE(stdfs::exists(dir / "ro"));

  WriteFileText(dir / "kept/precious", "p");
  WriteFileText(dir / "tree/a/b", "b");
  // The link leads out of the tree being deleted. Following it would delete kept/precious.
  stdfs::create_directory_symlink(dir / "kept", dir / "tree/link");
  AtomicFile::DeleteDirectory(dir / "tree");
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
  EXPECT_EQ(ReadFileText(dir / "kept/precious"), "p");

  // The call must also return normally, since an exception here would fail the test.
  AtomicFile::Delete(dir / "kept");  // a folder is not a file: left alone
  EXPECT_TRUE(stdfs::exists(dir / "kept/precious"));
}

TEST(AtomicFile, ClearReadOnlyRestoresOwnerWriteAndIgnoresMissingFiles) {
  TolvarTest::TempDir dir;
  WriteFileText(dir / "f", "x");
  MakeReadOnly(dir / "f");
  // Confirms the starting state; otherwise the check after the call could pass without anything
  // having been changed.
  ASSERT_TRUE(IsReadOnly(dir / "f"));
  AtomicFile::ClearReadOnly(dir / "f");
  EXPECT_FALSE(IsReadOnly(dir / "f"));
  AtomicFile::ClearReadOnly(dir / "missing");
}

TEST(AtomicFile, ClearReadOnlyNeverChangesWhatALinkPointsTo) {
  // Replacing or deleting a link inside the root must not make a file outside
  // it writable.
  TolvarTest::TempDir dir;
  WriteFileText(dir / "outside", "x");
  MakeReadOnly(dir / "outside");
  stdfs::create_symlink(dir / "outside", dir / "link");
  // chmod follows links, so applying it blindly to this path would make the outside file writable.
  AtomicFile::ClearReadOnly(dir / "link");
  EXPECT_TRUE(IsReadOnly(dir / "outside"));
  AtomicFile::Delete(dir / "link");
  EXPECT_TRUE(IsReadOnly(dir / "outside"));
  EXPECT_TRUE(stdfs::exists(dir / "outside"));
  // is_symlink examines the entry itself, so this shows that the link is gone while the file it
  // pointed to remains.
  EXPECT_FALSE(stdfs::is_symlink(dir / "link"));
}

TEST(AtomicFile, GuidTextIsThirtyTwoLowerHexDigits) {
  std::string a = NewGuidText();
  // A GUID has 16 bytes, and two hex digits for each give 32 characters, leaving no room for
  // separators.
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, NewGuidText());
}

}  // namespace
}  // namespace TolvarExpress::Fs
