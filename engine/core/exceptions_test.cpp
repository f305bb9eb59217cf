/*
 * Checks which exception type each errno value and filesystem error becomes, what the exceptions
 * retain, and how log templates are rendered and captured. The mapper test rethrows each error and
 * lets the catch clauses sort it, so the dynamic type is what gets tested.
 */
#include "engine/core/exceptions.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/core/logger.hpp"

namespace TolvarExpress::Core {
namespace {

// Both flags false means a plain IOException is expected.
struct ErrnoCase {
  int error_number;
  bool not_found;
  bool access_denied;
};

TEST(ErrnoMapper, MapsErrnoToPlatformKinds) {
  const ErrnoCase cases[] = {
      {ENOENT, true, false},  {ENOTDIR, true, false}, {ENAMETOOLONG, true, false},
      {EACCES, false, true},  {EPERM, false, true},   {EEXIST, false, false},
      {ENOTEMPTY, false, false}, {ENOSPC, false, false}, {EXDEV, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_number);
    auto error = MakeErrnoError(c.error_number, "open", "/x/y");
    try {
      // Handler order matters: FileNotFoundException derives from IOException and must be caught
      // first. UnauthorizedAccessException does not, so it passes the IOException handler.
      std::rethrow_exception(error);
    } catch (const FileNotFoundException& e) {
      EXPECT_TRUE(c.not_found);
      EXPECT_NE(std::string(e.what()).find("/x/y"), std::string::npos);
    } catch (const IOException&) {
      EXPECT_FALSE(c.not_found);
      EXPECT_FALSE(c.access_denied);
    } catch (const UnauthorizedAccessException&) {
      EXPECT_TRUE(c.access_denied);
    }
  }
}

TEST(ErrnoMapper, TranslatesFilesystemErrors) {
  EXPECT_THROW(TranslateSystemErrors([] { return std::filesystem::file_size("/definitely/not/here"); }),
               FileNotFoundException);
  // Without an error, the callable's result comes back unchanged.
  EXPECT_EQ(TranslateSystemErrors([] { return 7; }), 7);
}

TEST(Exception, KeepsMessageAndInnerError) {
  auto inner = std::make_exception_ptr(IOException("disk"));
  InvalidOperationException outer("outer", inner);
  EXPECT_STREQ(outer.what(), "outer");
  EXPECT_EQ(DescribeError(outer.InnerException()), "disk");
  HttpRequestException http("bad status", 503);
  EXPECT_EQ(http.StatusCode(), 503);
}

TEST(Logger, RendersNamedValuesAndCaptures) {
  CapturingLogger logger;
  logger.Information("Fetched {Key} from {Host} ({Missing})", {{"Key", "a/b"}, {"Host", "h"}});
  logger.Warning("Size {Size}", {{"Size", 42}});
  auto entries = logger.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // No field is named Missing, so its placeholder keeps its braces.
  EXPECT_EQ(entries[0].Rendered, "Fetched a/b from h ({Missing})");
  EXPECT_EQ(entries[1].Rendered, "Size 42");
  // Contains compares the raw template; searching for "Size 42" would find nothing.
  EXPECT_TRUE(logger.Contains("Size {Size}"));
}

}  // namespace
}  // namespace TolvarExpress::Core
