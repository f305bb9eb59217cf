/*
 * Runs the state store against real temporary folders: what a write leaves on disk, which document
 * a read returns when the state file or its backup is unusable, and which errors get through.
 * Sample states are built from a sequence number, so comparing whole states shows which write a
 * read came from. The last part kills a separate writer process again and again; it is started,
 * waited for over a pipe, then killed and reaped, in that order, before the files it left are
 * inspected.
 */
#include "engine/state/state_store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "test-support/planted_entry.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/unprivileged_child.hpp"

extern char** environ;

namespace TolvarExpress::State {
namespace {

namespace stdfs = std::filesystem;
using Manifests::LocalInstallState;
using TolvarTest::ReadFileText;
using TolvarTest::WriteFileText;

// The same number gives equal states and different numbers differ in sequence and release id, so
// SampleState(7), with id "release-7", can't be mistaken for SampleState(6) when a test asks which
// file was read.
LocalInstallState SampleState(std::int64_t seq) {
  LocalInstallState state;
  state.ReleaseSeq = seq;
  state.ReleaseId = "release-" + std::to_string(seq);
  state.BootstrapperVersion = "2.0.0";
  state.Packages.Set("app", Manifests::InstalledPackage{"app", "1.2.3", std::string(64, 'a'), std::nullopt});
  return state;
}

// Sorted because directory iteration has no defined order; two listings can then be compared
// directly. The listing shows entries that were added, removed or renamed, but not changed
// contents.
std::vector<std::string> Tree(const stdfs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    names.push_back(stdfs::relative(e.path(), root).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StateStore, FirstWriteMakesNoBackupAndLaterWritesKeepThePrevious) {
  TolvarTest::TempDir dir;
  StateStore store(InstallPaths((dir / "root").string(), "boot"));
  const auto& paths = store.Paths();

  store.Write(SampleState(1));
  EXPECT_TRUE(stdfs::is_directory(paths.JournalDir()));
  EXPECT_TRUE(stdfs::is_directory(paths.CacheDir()));
  // The first write replaces nothing, so there is nothing to keep. Only the second write below
  // turns state 1 into the backup.
  EXPECT_FALSE(stdfs::exists(paths.StateBackupFile()));
  EXPECT_EQ(store.Read(), SampleState(1));

  store.Write(SampleState(2));
  EXPECT_EQ(store.Read(), SampleState(2));
  std::optional<LocalInstallState> backup;
  ASSERT_TRUE(StateStore::TryRead(paths.StateBackupFile(), backup));
  EXPECT_EQ(*backup, SampleState(1));
  // The document on disk is the indented form.
  EXPECT_EQ(ReadFileText(paths.StateFile()), Manifests::TolvarJson::SerializePretty(SampleState(2)));
  // The exact listing also proves that neither write left a temporary file in the control folder.
  EXPECT_EQ(Tree(paths.ControlDir()),
            (std::vector<std::string>{"cache", "journal", "state.json", "state.json.bak"}));
}

// Crosses six state files with three backups, 18 cases in all, each in a fresh folder so that no
// case sees the files of another.
TEST(StateStore, ReadFallsBackToTheBackupThenToDefaults) {
  const std::string valid_a = Manifests::TolvarJson::SerializePretty(SampleState(7));
  const std::string valid_b = Manifests::TolvarJson::SerializePretty(SampleState(6));
  struct Variant {
    const char* name;
    std::optional<std::string> text;  // none: no file
  };
  const Variant states[] = {
      {"valid", valid_a},
      {"null", std::string("null")},
      {"truncated", valid_a.substr(0, valid_a.size() / 2)},
      {"wrong member kind", std::string(R"({"releaseSeq": "seven"})")},
      {"empty", std::string()},
      {"missing", std::nullopt},
  };
  const Variant backups[] = {{"valid", valid_b}, {"null", std::string(" null ")}, {"missing", std::nullopt}};

  for (const auto& s : states) {
    for (const auto& b : backups) {
      SCOPED_TRACE(std::string("state ") + s.name + ", backup " + b.name);
      TolvarTest::TempDir dir;
      StateStore store(InstallPaths(dir.Path().string(), "boot"));
      // An empty text still creates a file of zero bytes, while a text of none creates no file.
      // The difference matters below, because an existing but unreadable file causes a warning.
      if (s.text) WriteFileText(store.Paths().StateFile(), *s.text);
      if (b.text) WriteFileText(store.Paths().StateBackupFile(), *b.text);
      const auto before = Tree(dir.Path());

      // Stays the default state when neither file is valid, for example a truncated state file
      // beside a "null" backup.
      LocalInstallState expected;
      if (std::string(s.name) == "valid")
        expected = SampleState(7);
      else if (std::string(b.name) == "valid")
        expected = SampleState(6);
      EXPECT_EQ(store.Read(), expected);
      EXPECT_EQ(Tree(dir.Path()), before);  // reading writes nothing

      // Passing over a state file is a warning naming it; only a first run
      // (neither file) and a readable state file are quiet.
      auto log = std::make_shared<Core::CapturingLogger>();
      StateStore logged(store.Paths(), log);
      EXPECT_EQ(logged.Read(), expected);
      // A missing state file is quiet only if the backup is missing too. A missing state beside a
      // "null" backup expects one warning, since something was there to lose.
      const bool quiet = std::string(s.name) == "valid" || (!s.text && !b.text);
      const auto entries = log->Entries();
      ASSERT_EQ(entries.size(), quiet ? 0u : 1u);
      if (!quiet) {
        EXPECT_EQ(entries[0].Level, Core::LogLevel::Warning);
        EXPECT_NE(entries[0].Rendered.find(store.Paths().StateFile()), std::string::npos) << entries[0].Rendered;
      }
    }
  }
}

TEST(StateStore, TryReadTreatsFoldersAsMissing) {
  TolvarTest::TempDir dir;
  // Starts with a value so that the last check proves TryRead cleared it, rather than left it
  // untouched.
  std::optional<LocalInstallState> state = SampleState(1);
  EXPECT_FALSE(StateStore::TryRead(dir.Path().string(), state));
  EXPECT_FALSE(state.has_value());
}

// Something planted where the state file or its backup belongs (a named
// pipe, whose open would wait for a writer for ever; a socket; a device that
// never ends; a link) is no state: Read passes over it to the backup, then to
// a new state, at once.
TEST(StateStore, ReadPassesOverEntriesThatAreNoRegularFile) {
  using TolvarTest::PlantedKind;
  const std::string valid_a = Manifests::TolvarJson::SerializePretty(SampleState(7));
  const std::string valid_b = Manifests::TolvarJson::SerializePretty(SampleState(6));
  for (PlantedKind kind : {PlantedKind::Fifo, PlantedKind::Socket, PlantedKind::ZeroDevice, PlantedKind::LinkToFile}) {
    for (bool in_backup : {false, true}) {
      SCOPED_TRACE(TolvarTest::PlantedKindName(kind) + (in_backup ? " as the backup" : " as the state file"));
      TolvarTest::TempDir dir;
      StateStore store(InstallPaths(dir.Path().string(), "boot"));
      const std::string planted = in_backup ? store.Paths().StateBackupFile() : store.Paths().StateFile();
      // A link leads to a valid state: it is passed over all the same.
      WriteFileText(dir / "elsewhere.json", valid_a);
      if (!TolvarTest::Plant(kind, planted, dir / "elsewhere.json")) {
        // A device needs the right to create device nodes; without it that row is left out.
        continue;
      }
      // The state file has to be absent for Read to get as far as the planted backup. Removing a
      // file that doesn't exist is no error here.
      if (in_backup)
        stdfs::remove(store.Paths().StateFile());
      else
        WriteFileText(store.Paths().StateBackupFile(), valid_b);

      LocalInstallState read;
      // Both start at the opposite of what is expected, so the checks below can't pass unless
      // TryRead really ran and set them.
      std::optional<LocalInstallState> tried = SampleState(1);
      bool tried_result = true;
      EXPECT_TRUE(TolvarTest::EndsWithoutHanging(
          [&] {
            read = store.Read();
            tried_result = StateStore::TryRead(planted, tried);
          },
          {planted}))
          << "the read waited on the entry";
      // With the entry planted as the backup there is no other source, so defaults are expected;
      // planted as the state file, it leaves the backup with state 6.
      EXPECT_EQ(read, in_backup ? LocalInstallState{} : SampleState(6));
      EXPECT_FALSE(tried_result);
      EXPECT_FALSE(tried.has_value());
    }
  }
}

TEST(StateStore, AccessDeniedPropagates) {
  TolvarTest::TempDir dir;
  StateStore store(InstallPaths(dir.Path().string(), "boot"));
  // Two writes, so that a readable backup exists. If Read took denied access for an unreadable
  // file, it would return state 1 instead of throwing, which is code 1 below.
  store.Write(SampleState(1));
  store.Write(SampleState(2));
  stdfs::permissions(store.Paths().StateFile(), stdfs::perms::none);
  // Permission bits don't stop a privileged user such as root, so the read runs without file
  // privileges and its outcome comes back as a number.
  int code = TolvarTest::RunWithoutFilePrivileges([&] {
    try {
      store.Read();
      return 1;
    } catch (const Core::UnauthorizedAccessException&) {
      return 0;
    } catch (...) {
      return 2;
    }
  });
  if (code == TolvarTest::kNoUnprivilegedChild) GTEST_SKIP() << "no unprivileged child available";
  EXPECT_EQ(code, 0) << "1: read fell back to the backup, 2: another error";
}

// ---- Crash safety ------------------------------------------------------------------

struct Helper {
  pid_t pid = -1;
  // The read end of the pipe that carries the helper's standard output; KillAndReap closes it.
  int out = -1;
};

Helper StartWriter(const std::string& root) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the helper, except for the copy that becomes its
  // standard output. Once the parent has closed its own write end, the end of the helper therefore
  // shows up as end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::string program = std::string(TOLVAR_TESTHELPER_DIR) + "/state_store_testhelper";
  std::vector<char*> argv = {program.data(), const_cast<char*>(root.c_str()), nullptr};
  Helper helper;
  int rc = posix_spawn(&helper.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  helper.out = pipe_fds[0];
  // posix_spawn returns its error number instead of setting errno, and the pipe and actions are
  // tidied before this check.
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return helper;
}

// Blocks until the helper reports its first two writes done; false if it ended first.
bool WaitUntilReady(const Helper& helper) {
  std::string text;
  char c;
  while (text.find("ready") == std::string::npos) {
    // Asks for one byte at a time, so it returns as soon as anything arrives. Zero means that the
    // helper closed its output, which happens when it ends.
    ssize_t n = ::read(helper.out, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += c;
  }
  return true;
}

// Returns the raw wait status, to be taken apart with WIFSIGNALED and its kin. A helper that ended
// by itself keeps its process id until waitpid collects it, so the signal can't hit another
// process.
int KillAndReap(Helper& helper) {
  ::kill(helper.pid, SIGKILL);
  int status = 0;
  while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(helper.out);
  return status;
}

// All 30 rounds share one install root, so each helper carries on from the files that the previous
// kill left behind.
TEST(StateStoreCrash, TargetAndBackupStayWholeWhenTheWriterIsKilled) {
  TolvarTest::TempDir dir;
  InstallPaths paths(dir.Path().string(), "boot");
  // The fixed seed repeats the same delays on every run. They spread the kills over 0 to 60 ms
  // after "ready", so they land at different points of the write loop.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 60000);
  std::int64_t last_seq = 0;

  for (int kill = 0; kill < 30; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    Helper helper = StartWriter(paths.Root());
    bool ready = WaitUntilReady(helper);
    if (ready) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    // Reaps the helper before the first assertion, since a failed assertion leaves the test at
    // once and would leave the process running.
    int status = KillAndReap(helper);
    ASSERT_TRUE(ready) << "helper ended early, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    std::optional<LocalInstallState> target;
    std::optional<LocalInstallState> backup;
    ASSERT_TRUE(StateStore::TryRead(paths.StateFile(), target));
    ASSERT_TRUE(StateStore::TryRead(paths.StateBackupFile(), backup));
    EXPECT_GT(target->ReleaseSeq, backup->ReleaseSeq);  // the backup is always an older write
    // The helper reads the stored state and writes at least twice before "ready", so each round
    // must get past the sequence seen in the round before.
    EXPECT_GT(target->ReleaseSeq, last_seq);
    // The first helper fills in 2000 packages and later ones carry them over; a smaller count
    // would mean a partly written document or a restart from defaults.
    EXPECT_EQ(target->Packages.size(), 2000u);
    EXPECT_EQ(backup->Packages.size(), 2000u);
    EXPECT_GE(stdfs::file_size(paths.StateFile()), 1024u * 1024u);
    last_seq = target->ReleaseSeq;
  }
}

}  // namespace
}  // namespace TolvarExpress::State
