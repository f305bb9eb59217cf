/*
 * Checks copying of content to disk at two levels: ContentDownload::CopyVerified fed from an
 * in-memory stream, and LocalContentSource reading real files below a root. Every test works
 * inside its own TempDir. The later tests share a fixture whose source points at a "root" folder
 * in that directory, which leaves room beside it for files that keys must not reach and for
 * download destinations.
 */
#include "engine/content/local_content_source.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/content_download.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "test-support/content_host.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Content {
namespace {

using Abstractions::ContentNotFoundException;
using Abstractions::ContentProgress;
using Abstractions::HashMismatchException;
using Abstractions::UnsafePathException;
using TolvarTest::ReadFileText;
using TolvarTest::WriteFileText;

std::string Sha(std::string_view bytes) { return Crypto::Sha256Hasher::HashHex(bytes); }

// Goes through unsigned char because std::toupper has undefined behaviour for negative values
// other than EOF.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ContentDownloadTest, CopiesHashesAndReportsPassingTheTotalThrough) {
  TolvarTest::TempDir dir;
  const std::string data = TolvarTest::PatternBytes(200000);
  struct Case {
    const char* name;
    std::optional<std::int64_t> total;
    std::optional<std::string> expected;
  };
  // The total is only handed on to the reports: 12345 comes back as given although 200,000 bytes
  // are copied, and an absent total stays absent.
  const Case cases[] = {
      {"no hash, no total", std::nullopt, std::nullopt},
      {"total passed unchanged", 12345, Sha(data)},
      {"hash compared ignoring case", 200000, Upper(Sha(data))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(data);
    std::vector<ContentProgress> reports;
    // Neither "new" nor "folder" exists on the first pass, so the copy has to create them. Later
    // passes find the file of the pass before and replace it.
    auto dest = dir / "new" / "folder" / "file";
    auto actual = ContentDownload::CopyVerified(in, dest, c.expected, c.total,
                                                [&](const ContentProgress& p) { reports.push_back(p); }, {});
    EXPECT_EQ(actual, Sha(data));
    EXPECT_EQ(ReadFileText(dest), data);
    // Several reports are wanted for 200,000 bytes, so progress comes during the copy and not just
    // once at its end.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.back(), (ContentProgress{200000, c.total}));
    for (const auto& p : reports) EXPECT_EQ(p.TotalBytes, c.total);
  }
}

// With nothing to copy there is no block to report, yet the destination must still exist and the
// returned hash is that of zero bytes.
TEST(ContentDownloadTest, EmptySourceGivesEmptyFileAndNoReport) {
  TolvarTest::TempDir dir;
  std::istringstream in("");
  int reports = 0;
  auto actual = ContentDownload::CopyVerified(in, dir / "empty", std::nullopt, 0,
                                              [&](const ContentProgress&) { ++reports; }, {});
  EXPECT_EQ(actual, Sha(""));
  EXPECT_EQ(ReadFileText(dir / "empty"), "");
  EXPECT_EQ(reports, 0);
}

TEST(ContentDownloadTest, MismatchNamesTheDestinationAndKeepsTheBytes) {
  TolvarTest::TempDir dir;
  std::istringstream in("actual bytes");
  auto dest = dir / "d";
  try {
    ContentDownload::CopyVerified(in, dest, Sha("other"), std::nullopt, nullptr, {});
    FAIL() << "no error";
  } catch (const HashMismatchException& e) {
    // A bare stream has no content key, so the exception's Key carries the destination path
    // instead.
    EXPECT_EQ(e.Key(), dest.string());
    EXPECT_EQ(e.Expected(), Sha("other"));
    EXPECT_EQ(e.Actual(), Sha("actual bytes"));
  }
  EXPECT_EQ(ReadFileText(dest), "actual bytes");
}

class LocalContentSourceTest : public ::testing::Test {
 protected:
  // Has to be declared before root_ and source_, since members are built in declaration order and
  // both take their path from it.
  TolvarTest::TempDir dir_;
  std::filesystem::path root_ = dir_ / "root";
  LocalContentSource source_{(dir_ / "root").string()};
};

TEST_F(LocalContentSourceTest, KeysStayUnderTheRoot) {
  WriteFileText(dir_ / "outside", "secret");
  WriteFileText(dir_ / "dest", "untouched");
  // One key for each way out or malformed form: a direct climb, a climb after a harmless segment,
  // an absolute path, an empty key and an empty segment.
  for (std::string key : {"../outside", "a/../../outside", "/etc/passwd", "", "a//b"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(source_.GetBytes(key, {}), UnsafePathException);
    EXPECT_THROW(source_.DownloadToFile(key, dir_ / "dest", std::nullopt, nullptr, {}), UnsafePathException);
    // The refusal must come before the destination is opened, or the existing file would already
    // be cut short.
    EXPECT_EQ(ReadFileText(dir_ / "dest"), "untouched");
  }
  EXPECT_EQ(source_.Resolve("a/b"), (root_ / "a" / "b").string());
}

TEST_F(LocalContentSourceTest, FolderOrMissingFileIsNotFound) {
  std::filesystem::create_directories(root_ / "folder");
  for (std::string key : {"folder", "missing", "missing/deeper"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(source_.GetBytes(key, {}), ContentNotFoundException);
    EXPECT_THROW(source_.DownloadToFile(key, dir_ / "dest", std::nullopt, nullptr, {}), ContentNotFoundException);
    // A missing source must leave no empty destination behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "dest"));
  }
}

TEST_F(LocalContentSourceTest, DownloadReportsTheFileLengthAsTotalAndKeepsAMismatchingFile) {
  const std::string data = TolvarTest::PatternBytes(250000);
  WriteFileText(root_ / "k" / "obj", data);
  std::vector<ContentProgress> reports;
  source_.DownloadToFile("k/obj", dir_ / "out" / "obj", Sha(data),
                         [&](const ContentProgress& p) { reports.push_back(p); }, {});
  EXPECT_EQ(ReadFileText(dir_ / "out" / "obj"), data);
  ASSERT_FALSE(reports.empty());
  for (const auto& p : reports) EXPECT_EQ(p.TotalBytes, 250000);
  EXPECT_EQ(reports.back().BytesReceived, 250000);

  // The hash is known only once all bytes are written, so the full copy is there when the
  // exception arrives.
  EXPECT_THROW(source_.DownloadToFile("k/obj", dir_ / "bad", Sha("x"), nullptr, {}), HashMismatchException);
  EXPECT_EQ(ReadFileText(dir_ / "bad"), data);
}

}  // namespace
}  // namespace TolvarExpress::Content
