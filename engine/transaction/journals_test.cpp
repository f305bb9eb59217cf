/*
 * Pins the journal's JSON form from both directions and then the files around it. A sample journal
 * is written to a temporary folder, compared with a golden text and read back, and small
 * hand-written texts go straight through Journals::FromText to fix which deviations are accepted
 * and which are refused. Other tests look at the folder after a write to see what is left there,
 * and at the exception type for each way a read can fail. The last test turns to StagingArea, the
 * folders that hold a transaction's staged and backup files.
 */
#include "engine/transaction/journals.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/transaction/staging_area.hpp"
#include "engine/state/install_paths.hpp"
#include "test-support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace TolvarExpress::Transaction;
using TolvarExpress::Manifests::HookDef;
using TolvarExpress::Manifests::InstalledPackage;
using TolvarExpress::Manifests::PackageManifest;
using TolvarTest::ReadFileText;
using TolvarTest::TempDir;
using TolvarTest::WriteFileText;

// The sample behind the golden text: a change to any value here needs the same change in
// FullJournalText, or the golden test fails.
TransactionJournal FullJournal() {
  TransactionJournal journal;
  journal.Id = "20261217T110000-abc";
  journal.Status = TxnStatus::Applying;
  journal.TargetReleaseSeq = 42;
  journal.TargetReleaseId = "r42";
  // Each operation leaves a different set of optional members empty, so both a text and a null are
  // seen for the paths and hashes. Kind 7 has no enumerator, which forces the number form: it is
  // written as 7, not as a quoted name.
  journal.Operations = {
      {TxnOpKind::ReplaceFile, "/i/app/tool", "/j/staged/0", "/j/backup/0", "old0", "new0"},
      {TxnOpKind::AddFile, "/i/app/new", "/j/staged/1", std::nullopt, std::nullopt, "new1"},
      {TxnOpKind::DeleteFile, "/i/app/old", std::nullopt, "/j/backup/2", "old2", std::nullopt},
      {TxnOpKind::ReplaceDirectory, "/i/App.bundle", "/j/staged/3", "/j/backup/3", std::nullopt, std::nullopt},
      {static_cast<TxnOpKind>(7), "/i/later", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  journal.NewState.ReleaseSeq = 42;
  journal.NewState.ReleaseId = "r42";
  journal.NewState.BootstrapperVersion = "2.0.0";
  PackageManifest manifest;
  manifest.SchemaVersion = 1;
  manifest.Name = "tools";
  manifest.Version = "1.0.0";
  manifest.TargetRoot = "tools";
  manifest.Chunks = {{"c1", 10}};
  // Filled by position: path, hash, size, regions, exec. The region says that bytes 0 to 10 of the
  // file come from chunk c1, whose size of 10 matches.
  manifest.Files = {{"bin/t", "f1", 10, {{"c1", 0, 10}}, false}};
  manifest.Hooks = {HookDef{"h1", "text", std::nullopt, std::nullopt, "VERSION", false}};
  // One package without a manifest and one with it, so the golden text covers both the null and
  // the fully nested form.
  journal.NewState.Packages.Set("app", InstalledPackage{"app", "1.2.3", "abc", std::nullopt});
  journal.NewState.Packages.Set("tools", InstalledPackage{"tools", "1.0.0", "def", manifest});
  return journal;
}

// Every member written, nulls included, enumerations by name (a kind without
// a name as its number), the install state with its document's member names.
constexpr const char* FullJournalText = R"({
  "id": "20261217T110000-abc",
  "status": "Applying",
  "targetReleaseSeq": 42,
  "targetReleaseId": "r42",
  "operations": [
    {
      "kind": "ReplaceFile",
      "targetPath": "/i/app/tool",
      "stagedPath": "/j/staged/0",
      "backupPath": "/j/backup/0",
      "oldHash": "old0",
      "newHash": "new0"
    },
    {
      "kind": "AddFile",
      "targetPath": "/i/app/new",
      "stagedPath": "/j/staged/1",
      "backupPath": null,
      "oldHash": null,
      "newHash": "new1"
    },
    {
      "kind": "DeleteFile",
      "targetPath": "/i/app/old",
      "stagedPath": null,
      "backupPath": "/j/backup/2",
      "oldHash": "old2",
      "newHash": null
    },
    {
      "kind": "ReplaceDirectory",
      "targetPath": "/i/App.bundle",
      "stagedPath": "/j/staged/3",
      "backupPath": "/j/backup/3",
      "oldHash": null,
      "newHash": null
    },
    {
      "kind": 7,
      "targetPath": "/i/later",
      "stagedPath": null,
      "backupPath": null,
      "oldHash": null,
      "newHash": null
    }
  ],
  "newState": {
    "schemaVersion": 1,
    "channel": "stable",
    "releaseSeq": 42,
    "releaseId": "r42",
    "bootstrapperVersion": "2.0.0",
    "packages": {
      "app": {
        "name": "app",
        "version": "1.2.3",
        "manifestHash": "abc",
        "manifest": null
      },
      "tools": {
        "name": "tools",
        "version": "1.0.0",
        "manifestHash": "def",
        "manifest": {
          "schemaVersion": 1,
          "name": "tools",
          "version": "1.0.0",
          "targetRoot": "tools",
          "chunks": [
            {
              "hash": "c1",
              "size": 10
            }
          ],
          "files": [
            {
              "path": "bin/t",
              "hash": "f1",
              "size": 10,
              "regions": [
                {
                  "chunk": "c1",
                  "offset": 0,
                  "length": 10
                }
              ],
              "exec": false
            }
          ],
          "hooks": [
            {
              "id": "h1",
              "kind": "text",
              "query": null,
              "origin": null,
              "target": "VERSION",
              "override": false
            }
          ]
        }
      }
    }
  }
})";

// Compares member by member so that a failure names the part that differs, and goes on after a
// mismatch. CreatedFolders is not compared here; a test that sets it has to check it separately.
void ExpectSameJournal(const TransactionJournal& expected, const TransactionJournal& actual) {
  EXPECT_EQ(actual.Id, expected.Id);
  EXPECT_EQ(actual.Status, expected.Status);
  EXPECT_EQ(actual.TargetReleaseSeq, expected.TargetReleaseSeq);
  EXPECT_EQ(actual.TargetReleaseId, expected.TargetReleaseId);
  EXPECT_EQ(actual.Operations, expected.Operations);
  // A mismatch in the install state shows up as a plain false, without the values that differ.
  EXPECT_TRUE(actual.NewState == expected.NewState);
}

TEST(JournalsTest, WritesTheGoldenTextAndReadsItBack) {
  TempDir dir;
  const std::string path = (dir / "txn/journal.json").string();
  Journals::Write(path, FullJournal());
  // The whole file is compared, so indentation, member order and the absence of a newline after
  // the last brace are all part of the expectation.
  EXPECT_EQ(ReadFileText(path), FullJournalText);
  ExpectSameJournal(FullJournal(), Journals::Read(path));
}

// The folders a commit creates are one member more, after the others, which
// stay exactly as they were; a journal without the record writes no such
// member (the golden text above). The record is read leniently: one that
// cannot be read is no record, and never makes the journal unreadable (whose
// backups would then be discarded).
TEST(JournalsTest, TheCreatedFoldersAreOneMemberMoreReadLeniently) {
  TempDir dir;
  const std::string path = (dir / "journal.json").string();
  TransactionJournal journal = FullJournal();
  journal.CreatedFolders = std::vector<std::string>{"/i/app/new", "/i/app/new/deep"};
  Journals::Write(path, journal);
  std::string text = ReadFileText(path);
  // The expected tail of the file. It starts with the comma that follows newState and ends with
  // the brace that closes the journal, so it can be cut off as one piece.
  const std::string member = R"(,
  "createdFolders": [
    "/i/app/new",
    "/i/app/new/deep"
  ]
})";
  // Must stop the test on failure: with a text shorter than member, the subtraction in the next
  // statement would wrap around and replace would throw.
  ASSERT_TRUE(text.ends_with(member)) << text;
  // Swaps the tail for a bare closing brace. What remains must equal the golden text, which proves
  // that the extra member changed nothing before it.
  text.replace(text.size() - member.size(), member.size(), "\n}");
  EXPECT_EQ(text, FullJournalText);
  const TransactionJournal read = Journals::Read(path);
  ExpectSameJournal(journal, read);
  EXPECT_EQ(read.CreatedFolders, journal.CreatedFolders);

  using Folders = std::optional<std::vector<std::string>>;
  // Absent and null both give no record, while an empty array gives a record with no folders. One
  // element of the wrong type drops the whole list: ["/r/a", 5] gives none, not a list holding
  // just "/r/a".
  const std::pair<const char*, Folders> cases[] = {
      {R"({"status": 1})", std::nullopt},
      {R"({"createdFolders": null})", std::nullopt},
      {R"({"createdFolders": []})", std::vector<std::string>{}},
      {R"({"CreatedFolders": ["/r/a", "/r/a/b"]})", std::vector<std::string>{"/r/a", "/r/a/b"}},
      {R"({"createdFolders": ["/r/a", 5]})", std::nullopt},
      {R"({"createdFolders": {"/r/a": 1}})", std::nullopt},
      {R"({"createdFolders": "/r/a"})", std::nullopt},
  };
  for (const auto& [text_in, folders] : cases) {
    SCOPED_TRACE(text_in);
    EXPECT_EQ(Journals::FromText(text_in, "test").CreatedFolders, folders);
  }
}

TEST(JournalsTest, EmptyJournalWritesAnEmptyOperationsArray) {
  TempDir dir;
  const std::string path = (dir / "journal.json").string();
  TransactionJournal journal;
  Journals::Write(path, journal);
  // The brackets must stand together on one line, and the comma shows that another member follows
  // even when there are no operations.
  EXPECT_NE(ReadFileText(path).find(R"("operations": [],)"), std::string::npos);
  EXPECT_NE(ReadFileText(path).find(R"("status": "Pending",)"), std::string::npos);
  TransactionJournal read = Journals::Read(path);
  EXPECT_TRUE(read.Operations.empty());
  ExpectSameJournal(journal, read);
}

TEST(JournalsTest, RewriteReplacesTheFileAndLeavesNothingBeside) {
  TempDir dir;
  const std::string path = (dir / "journal.json").string();
  TransactionJournal journal = FullJournal();
  Journals::Write(path, journal);
  journal.Status = TxnStatus::Committed;
  Journals::Write(path, journal);
  EXPECT_EQ(Journals::Read(path).Status, TxnStatus::Committed);
  // The folder is listed after two writes, so a leftover journal.json.tmp would appear as a second
  // name and fail the comparison.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"journal.json"});
}

// A path that is not UTF-8 cannot be written as JSON text. The write refuses
// before anything reaches the disk, so no journal that would later read as
// unreadable (and be discarded with its backups) is ever stored.
TEST(JournalsTest, WriteRefusesTextThatIsNotUtf8) {
  TempDir dir;
  const std::string path = (dir / "journal.json").string();
  TransactionJournal journal;
  // The byte 0xFF cannot occur anywhere in UTF-8, so this path has no valid JSON text form.
  journal.Operations = {{TxnOpKind::AddFile, "/i/bad\xff name", "/j/s", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_THROW(Journals::Write(path, journal), TolvarExpress::Core::JsonException);
  // An empty folder means that not even the temporary file was created: the text has to be built
  // in full before any file is opened.
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST(JournalsTest, ReadFailuresHaveTheirKinds) {
  TempDir dir;
  const std::string path = (dir / "journal.json").string();
  EXPECT_THROW(Journals::Read(path), TolvarExpress::Core::FileNotFoundException);

  // Blanks around the literal do not change its meaning. The text is valid JSON, so it gets the
  // invalid-operation error and not the JSON one.
  WriteFileText(path, " null ");
  // Caught by hand because the message is checked too; an exception of another type leaves the
  // block and fails the test.
  try {
    Journals::Read(path);
    ADD_FAILURE() << "a null journal was accepted";
  } catch (const TolvarExpress::Core::InvalidOperationException& e) {
    EXPECT_EQ(e.Message(), std::string(JournalEmptyMessage) + path);
  }

  // In order: no text at all, an object cut short, a second value after the first, and two valid
  // JSON values that are not objects.
  for (const char* text : {"", "{\"id\": \"x\"", "{\"id\": \"x\"} {}", "\"text\"", "[]"}) {
    WriteFileText(path, text);
    EXPECT_THROW(Journals::Read(path), TolvarExpress::Core::JsonException) << text;
  }
}

// What the tolerant reader accepts: other writers of the format may vary the
// letter case of names, quote numbers and give enumerations by number.
TEST(JournalsTest, TolerantReaderTable) {
  // Expected result for one text. Members the text leaves out must come back with their defaults:
  // Pending, 0 and no operations.
  struct Case {
    const char* text;
    TxnStatus status;
    std::int64_t seq;
    std::vector<TxnOpKind> kinds;
  };
  // When a name is repeated the last value wins, so Pending followed by APPLYING reads as
  // Applying. A leading byte order mark is skipped. Numbers without a name, such as status 9 and
  // kind -1, are kept, and an operation without a kind becomes ReplaceFile, the same as kind "0".
  const std::vector<Case> cases = {
      {R"({"status": "Applying", "targetReleaseSeq": 3})", TxnStatus::Applying, 3, {}},
      {R"({"STATUS": "committed", "TargetReleaseSeq": "3"})", TxnStatus::Committed, 3, {}},
      {R"({"status": 1, "targetReleaseSeq": -4})", TxnStatus::Applying, -4, {}},
      {R"({"status": 2})", TxnStatus::Committed, 0, {}},
      {R"({"status": "2"})", TxnStatus::Committed, 0, {}},
      {R"({"status": 9})", static_cast<TxnStatus>(9), 0, {}},
      {R"({"status": "Pending", "status": "APPLYING"})", TxnStatus::Applying, 0, {}},
      {"\xEF\xBB\xBF{\"targetReleaseSeq\": 9223372036854775807}", TxnStatus::Pending, INT64_MAX, {}},
      {R"({"operations": [{"kind": "addfile"}, {"KIND": 3}, {"Kind": "0"}, {"kind": -1}, {}]})",
       TxnStatus::Pending,
       0,
       {TxnOpKind::AddFile, TxnOpKind::ReplaceDirectory, TxnOpKind::ReplaceFile, static_cast<TxnOpKind>(-1),
        TxnOpKind::ReplaceFile}},
      {R"({"operations": null, "newState": null, "unknown": {"deep": [1, 2]}})", TxnStatus::Pending, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TransactionJournal journal = Journals::FromText(c.text, "test");
    EXPECT_EQ(journal.Status, c.status);
    EXPECT_EQ(journal.TargetReleaseSeq, c.seq);
    // Collecting the kinds first lets one comparison check their number, order and values.
    std::vector<TxnOpKind> kinds;
    for (const auto& op : journal.Operations) kinds.push_back(op.Kind);
    EXPECT_EQ(kinds, c.kinds);
  }

  // Tolerance ends here. Whole numbers must be written plainly, so 1.0, 1e3, a leading blank and
  // trailing letters are refused. So are values out of range: 4294967296 is 2^32 and would become
  // 0 if cut to 32 bits, and 9223372036854775808 is one above the largest 64-bit value. Null may
  // stand for the operations array but not for an element of it.
  const std::vector<const char*> refused = {
      R"({"status": "Finished"})",
      R"({"status": 1.0})",
      R"({"status": 4294967296})",
      R"({"status": true})",
      R"({"targetReleaseSeq": "12abc"})",
      R"({"targetReleaseSeq": 1e3})",
      R"({"targetReleaseSeq": " 12"})",
      R"({"targetReleaseSeq": 9223372036854775808})",
      R"({"operations": {}})",
      R"({"operations": [null]})",
      R"({"operations": [{"targetPath": 5}]})",
      R"({"newState": []})",
      R"({"newState": {"releaseSeq": "x"}})",
  };
  for (const char* text : refused)
    EXPECT_THROW(Journals::FromText(text, "test"), TolvarExpress::Core::JsonException) << text;
}

TEST(JournalsTest, TolerantReaderReachesIntoTheInstallState) {
  // Varies the letter case at every depth, from the journal down to a file's regions, and quotes
  // the numbers, so a nested reader that is stricter than the outer one fails here.
  const char* text = R"({
    "ID": "t", "TargetReleaseID": "r7",
    "Operations": [{"Kind": "DELETEFILE", "TARGETPATH": "/t", "BackupPath": "/b", "stagedpath": null}],
    "NEWSTATE": {
      "ReleaseSeq": "7", "RELEASEID": "r7", "Channel": "beta",
      "Packages": {
        "App": {"Name": "App", "VERSION": "1.0.0", "ManifestHash": "h", "Manifest": {
          "SchemaVersion": "1", "Name": "App", "Version": "1.0.0", "TargetRoot": "app",
          "Chunks": [{"Hash": "c", "Size": "5"}],
          "Files": [{"Path": "f", "Hash": "h", "Size": "5", "Regions": [{"Chunk": "c", "Offset": "0", "Length": "5"}]}],
          "Hooks": []}},
        "app": {"name": "app", "version": "2.0.0", "manifestHash": "g", "manifest": null}
      }
    }
  })";
  TransactionJournal journal = Journals::FromText(text, "test");
  EXPECT_EQ(journal.Id, "t");
  EXPECT_EQ(journal.TargetReleaseId, "r7");
  // Stops the test on a wrong count, since the next check indexes the first element.
  ASSERT_EQ(journal.Operations.size(), 1u);
  // The staged path is given as null and both hashes are missing; all three must read as none.
  EXPECT_EQ(journal.Operations[0], (TxnOp{TxnOpKind::DeleteFile, "/t", std::nullopt, "/b", std::nullopt, std::nullopt}));
  const auto& state = journal.NewState;
  EXPECT_EQ(state.ReleaseSeq, 7);
  EXPECT_EQ(state.ReleaseId, "r7");
  EXPECT_EQ(state.Channel, "beta");
  // Map keys are data, not member names: "App" and "app" stay two packages.
  ASSERT_EQ(state.Packages.size(), 2u);
  const auto* app = state.Packages.Find("App");
  ASSERT_TRUE(app != nullptr && app->Manifest.has_value());
  EXPECT_EQ(app->Manifest->Files.at(0).Regions.at(0).Length, 5);
  EXPECT_EQ(app->Manifest->Chunks.at(0).Size, 5);
  ASSERT_TRUE(state.Packages.Find("app") != nullptr);
  EXPECT_FALSE(state.Packages.Find("app")->Manifest.has_value());
}

TEST(StagingAreaTest, CreatesBothFoldersAtOnceAndWritesStagedFiles) {
  TempDir dir;
  TolvarExpress::State::InstallPaths paths(dir.Path().string(), "Boot");
  // The constructor alone has to create both folders, as no other call is made before they are
  // checked below.
  StagingArea staging(paths, "txn-1");
  EXPECT_EQ(staging.StagedDir(), paths.TxnStagedDir("txn-1"));
  EXPECT_EQ(staging.BackupDir(), paths.TxnBackupDir("txn-1"));
  EXPECT_TRUE(fs::is_directory(staging.StagedDir()));
  EXPECT_TRUE(fs::is_directory(staging.BackupDir()));
  EXPECT_EQ(staging.StagePathFor("a"), (fs::path(staging.StagedDir()) / "a").string());
  EXPECT_EQ(staging.BackupPathFor("a"), (fs::path(staging.BackupDir()) / "a").string());

  const std::string text = "staged bytes";
  staging.WriteStaged("a", std::as_bytes(std::span(text)));
  // The shorter text is the beginning of the longer one, so a write that kept old bytes would
  // leave "staged bytes" instead of "staged".
  staging.WriteStaged("a", std::as_bytes(std::span(text).first(6)));  // truncates
  EXPECT_EQ(ReadFileText(staging.StagePathFor("a")), "staged");

  auto file = staging.OpenStagedWrite("b");
  file.Write(std::as_bytes(std::span(text)));
  // Closed before the file is read back, so the comparison does not depend on data still held by
  // the open writer.
  file.Close();
  EXPECT_EQ(ReadFileText(staging.StagePathFor("b")), text);

  std::stop_source stop;
  // The stop is requested before the call, so WriteStaged has to notice a token that is already
  // set; the test needs no second thread or timing.
  stop.request_stop();
  EXPECT_THROW(staging.WriteStaged("c", std::as_bytes(std::span(text)), stop.get_token()),
               TolvarExpress::Core::OperationCanceledException);
}

}  // namespace
