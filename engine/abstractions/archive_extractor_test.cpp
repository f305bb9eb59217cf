/*
 * Checks the extractor in two ways: with a helper program in the tool's place, for failures, large
 * error output and cancellation, and with the real tool on zip archives that bsdtar builds in a
 * temporary folder. Most runs go through ExtractWithLimit, which hands back the exception as a
 * value, and MessageOf, which turns it into text to compare. The later tests build a sample
 * archive with ZipSample, and some then alter single bytes of it at offsets that RecordsOf finds,
 * to see that the run fails and names the entry.
 */
#include "engine/abstractions/archive_extractor.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/abstractions/child_process.hpp"
#include "engine/core/exceptions.hpp"
#include "test-support/content_host.hpp"
#include "test-support/scoped_tmpfs.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace TolvarExpress::Abstractions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHelper = fs::path(TOLVAR_TESTHELPER_DIR) / "child_testhelper";

// The helper stands in for the tool: its mode and parameter arrive where the
// tool's two fixed options go.
DittoArchiveExtractor FakeTool(std::string mode, std::string parameter) {
  // The aggregate is filled in member order: tool path, first option, second option. The helper
  // then receives the mode, the parameter, the archive and the destination, in the order Extract
  // passes them.
  return DittoArchiveExtractor(ArchiveToolSettings{kHelper, std::move(mode), std::move(parameter)});
}

// Runs extractor.Extract on another thread and gives up (stopping it) after
// a generous limit, so a hang fails the test instead of stalling the suite.
std::exception_ptr ExtractWithLimit(IArchiveExtractor& extractor, const fs::path& archive, const fs::path& destination,
                                    std::stop_source& stop, std::chrono::seconds limit = 60s) {
  // The lambda returns the exception as a value, so a null pointer means success and get() below
  // does not throw what Extract threw.
  auto result = std::async(std::launch::async, [&] {
    try {
      extractor.Extract(archive, destination, stop.get_token());
      return std::exception_ptr();
    } catch (...) {
      return std::current_exception();
    }
  });
  if (result.wait_for(limit) != std::future_status::ready) {
    stop.request_stop();
    ADD_FAILURE() << "Extract did not finish in time";
  }
  // After a timeout this still blocks until the worker ends, so giving up depends on Extract
  // answering the stop request.
  return result.get();
}

// Gives the bare message only for Core::InvalidOperationException. Another std::exception gets a
// prefix, so a test that expects an exact message also fails on the wrong type, and a null pointer
// gives "no error".
std::string MessageOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Core::InvalidOperationException& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return std::string("unexpected error: ") + e.what();
  }
  return "no error";
}

void RunBsdtar(const std::vector<std::string>& arguments, const fs::path& folder) {
  ChildProcess bsdtar = ChildProcess::Start({"bsdtar", arguments, folder, false});
  // A fatal assertion leaves only this function: the test is marked as failed, but its caller
  // carries on with whatever archive there is.
  ASSERT_EQ(bsdtar.WaitForExit({}), 0);
}

TEST(DittoArchiveExtractorTest, FailureMessageHoldsCodePathAndTrimmedErrorOutput) {
  TolvarTest::TempDir dir;
  auto extractor = FakeTool("fail", "7");
  std::stop_source stop;
  // None of the three folders exists yet. The check at the end finds them although the tool
  // failed, because Extract creates the destination before it starts the tool and does not remove
  // it.
  fs::path destination = dir / "new/nested/out";
  auto error = ExtractWithLimit(extractor, "/archives/my app.zip", destination, stop);
  EXPECT_EQ(MessageOf(error), "Archive tool exited with 7 on /archives/my app.zip: unpacking went wrong");
  EXPECT_TRUE(fs::is_directory(destination));
}

TEST(DittoArchiveExtractorTest, LargeErrorOutputIsReadWithoutStalling) {
  TolvarTest::TempDir dir;
  // 4 MiB is far more than a Linux pipe holds by default (64 KiB), so a parent that waited for the
  // exit before reading would block together with the helper.
  constexpr std::size_t kBytes = 4 * 1024 * 1024;
  auto extractor = FakeTool("spew", std::to_string(kBytes));
  std::stop_source stop;
  std::string message = MessageOf(ExtractWithLimit(extractor, "a.zip", dir / "out", stop));
  const std::string prefix = "Archive tool exited with 3 on a.zip: ";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);
  // The prefix has 37 characters, so the whole message has 37 + 4194304 - 1 = 4194340.
  EXPECT_EQ(message.size(), prefix.size() + kBytes - 1);  // the last newline is trimmed
}

// A stop ends the wait for a running tool at once: the tool would sleep far
// longer than the limit that ends a hung test.
TEST(DittoArchiveExtractorTest, CancellationEndsTheWaitPromptly) {
  TolvarTest::TempDir dir;
  auto extractor = FakeTool("sleep", "600");
  std::stop_source stop;
  // Declared after dir and stop, the thread is joined before either is destroyed, so its
  // references stay valid.
  std::jthread canceller([&] {
    // The stop is held back until the helper's marker file exists; an earlier one would not test
    // the wait for a running tool.
    TolvarTest::WaitUntil([&] { return fs::exists(dir / "out" / "started"); });
    stop.request_stop();
  });
  auto error = ExtractWithLimit(extractor, "a.zip", dir / "out", stop, TolvarTest::HungTestLimit);
  EXPECT_THROW(std::rethrow_exception(error), Core::OperationCanceledException);
  EXPECT_TRUE(fs::exists(dir / "out" / "started")) << "the stop came before the tool ran";

  // A token stopped before the call must end in the same exception, although Extract looks at it
  // only after starting the tool.
  std::stop_source already_stopped;
  already_stopped.request_stop();
  EXPECT_THROW(std::rethrow_exception(ExtractWithLimit(extractor, "a.zip", dir / "out", already_stopped)),
               Core::OperationCanceledException);
}

TEST(DittoArchiveExtractorTest, MissingToolRaises) {
  TolvarTest::TempDir dir;
  DittoArchiveExtractor extractor(ArchiveToolSettings{dir / "no-such-tool", "-x", "-k"});
  // Starting the child raises this error itself, so it keeps its own type and the check of the
  // process id in Extract is not reached.
  EXPECT_THROW(extractor.Extract(dir / "a.zip", dir / "out", {}), Core::FileNotFoundException);
}

// What has to survive packing and unpacking for one entry. Owners and times are not compared.
struct TreeItem {
  fs::file_type type;
  fs::perms permissions;
  std::string content;  // file text or link target
};

// Keys are paths relative to root, so trees in different folders can be compared. The iterator
// does not follow links to folders by default, so Current is listed as one item and the files
// under Contents are not listed a second time.
std::map<std::string, TreeItem> ReadTree(const fs::path& root) {
  std::map<std::string, TreeItem> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // symlink_status describes the link itself; status would follow it and report the dangling
    // link as not found.
    auto status = fs::symlink_status(entry.path());
    TreeItem item{status.type(), status.permissions(), ""};
    if (status.type() == fs::file_type::symlink) {
      item.content = fs::read_symlink(entry.path()).string();
      item.permissions = fs::perms::none;  // link modes mean nothing on Linux
    } else if (status.type() == fs::file_type::regular) {
      item.content = TolvarTest::ReadFileText(entry.path());
    }
    tree[fs::relative(entry.path(), root).string()] = item;
  }
  return tree;
}

TEST(DittoArchiveExtractorTest, ZipRoundTripKeepsStructureModesAndLinks) {
  TolvarTest::TempDir dir;
  fs::path source = dir / "src";
  fs::path app = source / "Sample.app";
  TolvarTest::WriteFileText(app / "Contents/MacOS/sample", "#!/bin/sh\necho hi\n");
  TolvarTest::WriteFileText(app / "Contents/Info.plist", "<plist/>");
  TolvarTest::WriteFileText(app / "Contents/Resources/private.key", "secret");
  TolvarTest::WriteFileText(app / "Contents/Resources/name with spaces \u00e9.txt", "x");
  fs::create_directories(app / "Contents/Empty");
  // Modes are set explicitly so that they do not depend on the umask, and they differ so that a
  // tool giving every entry a default mode would be noticed.
  fs::permissions(app / "Contents/MacOS/sample", fs::perms(0755));
  fs::permissions(app / "Contents/Info.plist", fs::perms(0644));
  fs::permissions(app / "Contents/Resources/private.key", fs::perms(0600));
  fs::permissions(app / "Contents/Resources", fs::perms(0750));
  fs::permissions(app / "Contents/Empty", fs::perms(0700));
  fs::create_directory_symlink("Contents", app / "Current");
  fs::create_symlink("sample", app / "Contents/MacOS/sample-link");
  // From Contents this leads to src/outside/target, which does not exist, so the link can only be
  // restored as a link and not as a copy of its target.
  fs::create_symlink("../../outside/target", app / "Contents/dangling");
  // Packing from inside source makes the entry names start with Sample.app, so source and
  // destination have the same layout below their roots.
  RunBsdtar({"-c", "--format", "zip", "-f", (dir / "app.zip").string(), "Sample.app"}, source);

  // The default tool: the project's own, beside this test executable.
  fs::path destination = dir / "staging/unpacked";
  std::stop_source stop;
  auto error = ExtractWithLimit(*DittoArchiveExtractor::Instance(), dir / "app.zip", destination, stop);
  ASSERT_EQ(MessageOf(error), "no error");

  auto expected = ReadTree(source);
  auto actual = ReadTree(destination);
  // With equal sizes and each expected path found below, the unpacked tree can hold no extra
  // entries.
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [path, item] : expected) {
    SCOPED_TRACE(path);
    // This must stay fatal and come before actual[path], which would insert an empty item for a
    // missing path.
    ASSERT_TRUE(actual.count(path));
    EXPECT_EQ(actual[path].type, item.type);
    EXPECT_EQ(actual[path].permissions, item.permissions);
    EXPECT_EQ(actual[path].content, item.content);
  }
}

TEST(DittoArchiveExtractorTest, EntriesLeadingOutsideTheDestinationAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> bsdtar_arguments;  // after "-c --format zip -f ARCHIVE"
  };
  // The -s option renames entries while packing, and -P keeps leading slashes and parent steps in
  // the names. Unpacked in staging/unpacked, both "../escaped" and "inner/../../escaped" would
  // land at staging/escaped. The last case stores the link first and then folder/escaped as
  // link/escaped, so writing through the link would reach outside/escaped.
  const std::vector<Case> cases = {
      {"parent", {"-P", "-s", ",^payload$,../escaped,", "payload"}},
      {"nested parent", {"-P", "-s", ",^payload$,inner/../../escaped,", "payload"}},
      {"absolute", {"-P", "-s", ",^payload$,@OUTSIDE@/escaped,", "payload"}},
      {"through a link", {"-s", ",^folder/,link/,", "link", "folder/escaped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TolvarTest::TempDir dir;
    fs::path source = dir / "src";
    fs::path outside = dir / "outside";
    fs::create_directories(outside);
    TolvarTest::WriteFileText(source / "payload", "payload");
    TolvarTest::WriteFileText(source / "folder/escaped", "payload");
    fs::create_directory_symlink(outside, source / "link");

    std::vector<std::string> arguments = {"-c", "--format", "zip", "-f", (dir / "evil.zip").string()};
    // The argument is taken by value because the placeholder is replaced in it; the outside folder
    // differs for each case. The 9 is the length of "@OUTSIDE@".
    for (std::string argument : c.bsdtar_arguments) {
      if (auto at = argument.find("@OUTSIDE@"); at != std::string::npos) argument.replace(at, 9, outside.string());
      arguments.push_back(argument);
    }
    RunBsdtar(arguments, source);

    fs::path destination = dir / "staging/unpacked";
    std::stop_source stop;
    std::string message = MessageOf(ExtractWithLimit(*DittoArchiveExtractor::Instance(), dir / "evil.zip",
                                                     destination, stop));
    EXPECT_NE(message.find("refusing entry"), std::string::npos) << message;
    // The absolute and link cases would write here, the two parent cases to staging/escaped. Both
    // places are checked, so a tool that complains but still writes the file fails too.
    EXPECT_FALSE(fs::exists(outside / "escaped"));
    EXPECT_FALSE(fs::exists(dir / "staging/escaped"));
  }
}

// The application of the tests below: a small file and a large one that
// does not compress, zipped as Sample.app/...
const std::string kPayloadEntry = "Sample.app/Contents/Resources/payload.bin";

fs::path ZipSample(const TolvarTest::TempDir& dir, std::size_t payload_bytes,
                   std::vector<std::string> options = {}) {
  TolvarTest::WriteFileText(dir / "src/Sample.app/Contents/Info.plist", "<plist/>");
  TolvarTest::WriteFileText(dir / "src/Sample.app/Contents/Resources/payload.bin",
                            TolvarTest::PatternBytes(payload_bytes));
  const fs::path archive = dir / "app.zip";
  std::vector<std::string> arguments = {"-c", "--format", "zip", "-f", archive.string()};
  // Extra options go before the entry name, since bsdtar expects its options ahead of the files to
  // pack.
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back("Sample.app");
  RunBsdtar(arguments, dir / "src");
  return archive;
}

// The tool failed with exit code 1 on the archive, naming the entry and the cause.
void ExpectToolFailure(const std::string& message, const fs::path& archive, const std::string& entry,
                       const std::string& cause) {
  // Only the opening is compared exactly; the entry and the cause may stand anywhere in the tool's
  // text after it.
  const std::string opening = "Archive tool exited with 1 on " + archive.string() + ": ";
  EXPECT_EQ(message.substr(0, opening.size()), opening) << message;
  EXPECT_NE(message.find("'" + entry + "'"), std::string::npos) << message;
  EXPECT_NE(message.find(cause), std::string::npos) << message;
}

// A file system too small for the archive: the write that finds it full
// fails the run. (The disk writer reports that write as a mere warning and
// then sets the file to its declared length, a hole of zeros.)
TEST(DittoArchiveExtractorTest, UnpackingIntoAFileSystemTooSmallFailsNamingTheEntry) {
  TolvarTest::TempDir dir;
  std::string why_not;
  // The file system holds 1 MiB and the payload is 2 MiB. The archive itself lies outside it in
  // dir, so only the unpacking runs out of space. Where the mount fails, the test is skipped with
  // the reason.
  auto small = TolvarTest::ScopedTmpfs::Mount(dir / "small", 1 << 20, why_not);
  if (!small) GTEST_SKIP() << why_not;
  const fs::path archive = ZipSample(dir, 2 << 20);
  std::stop_source stop;
  std::string message = MessageOf(
      ExtractWithLimit(*DittoArchiveExtractor::Instance(), archive, small->Path() / "unpacked", stop));
  ExpectToolFailure(message, archive, kPayloadEntry, "No space left on device");
}

// Little-endian fields of a zip archive's records.
std::uint32_t Field(const std::string& zip, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  // Goes from the highest byte down: the bytes 34 12 give 0x12 and then 0x1234. The cast keeps
  // bytes from 0x80 up from being sign-extended, and at() throws if a field runs past the end.
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(zip.at(at + i));
  return value;
}

// Adds one to a 4-byte field (a size).
void Increment(std::string& zip, std::size_t at) {
  const std::uint32_t value = Field(zip, at, 4) + 1;
  // Writes the lowest byte first, the reverse of Field: FF FF 00 00 becomes 00 00 01 00. The
  // length of the archive does not change, so offsets found earlier stay valid.
  for (int i = 0; i < 4; ++i) zip.at(at + i) = static_cast<char>(value >> (8 * i) & 0xFF);
}

// Where one entry's records lie in a zip archive.
struct EntryRecords {
  std::size_t Central;  // its central directory record
  std::size_t Local;    // its local header
  std::size_t Data;     // its stored data
};

// Scans the central directory records for the name and follows the matching one to the local
// header. Throws if there is no such entry, so an altered case cannot quietly run on an unaltered
// archive.
EntryRecords RecordsOf(const std::string& zip, const std::string& name) {
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    // The signature can also turn up by chance in packed data, so a hit counts only if the name
    // after the 46 fixed bytes matches over its recorded length.
    if (zip.compare(at + 46, Field(zip, at + 28, 2), name) != 0) continue;
    const std::size_t local = Field(zip, at + 42, 4);
    // The data follows 30 fixed bytes, the name and the extra field. For the payload's
    // 41-character name that is local + 71 plus the extra length, which is read from the local
    // header because the directory record can hold a different one.
    return {at, local, local + 30 + Field(zip, local + 26, 2) + Field(zip, local + 28, 2)};
  }
  throw std::runtime_error("no entry " + name + " in the archive");
}

// An entry whose bytes differ from what the archive records for it fails
// the run; each of these passed as a warning of the zip reader.
TEST(DittoArchiveExtractorTest, EntriesThatDoNotMatchTheArchiveFailNamingTheEntry) {
  // Offsets of the unpacked size within each record; the same field lies at a different place in
  // the two.
  constexpr std::size_t kCentralUnpackedSize = 24;
  constexpr std::size_t kLocalUnpackedSize = 22;
  struct Case {
    std::string name;
    std::vector<std::string> bsdtar_options;
    std::function<void(std::string& zip, const EntryRecords& payload)> alter;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"stored bytes altered",
       {"--options", "zip:compression=store"},
       [](std::string& zip, const EntryRecords& payload) { zip.at(payload.Data + 1000) ^= 0x5A; },
       "bad CRC"},
      {"declared size beyond the data",
       {},
       [](std::string& zip, const EntryRecords& payload) {
         // Raising both records together adds no disagreement between them. The directory now
         // declares 65537 bytes for a payload of 65536, which shows only once the data has been
         // unpacked.
         Increment(zip, payload.Central + kCentralUnpackedSize);
         Increment(zip, payload.Local + kLocalUnpackedSize);
       },
       "wrong size"},
      {"local header against the directory",
       {},
       [](std::string& zip, const EntryRecords& payload) {
         // Only the directory is raised here, so the two records contradict each other and the
         // cause differs from the case above.
         Increment(zip, payload.Central + kCentralUnpackedSize);
       },
       "Inconsistent uncompressed size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TolvarTest::TempDir dir;
    const fs::path archive = ZipSample(dir, 64 * 1024, c.bsdtar_options);
    std::string zip = TolvarTest::ReadFileText(archive);
    // The records are located before the change. The first case needs the payload stored
    // uncompressed, so that flipping bits in byte 1000 alters the content and leaves the sizes
    // right, with only the checksum to reveal it.
    c.alter(zip, RecordsOf(zip, kPayloadEntry));
    TolvarTest::WriteFileText(archive, zip);

    std::stop_source stop;
    std::string message =
        MessageOf(ExtractWithLimit(*DittoArchiveExtractor::Instance(), archive, dir / "unpacked", stop));
    ExpectToolFailure(message, archive, kPayloadEntry, c.cause);
  }
}

}  // namespace
}  // namespace TolvarExpress::Abstractions
