/*
 * Drives the rolling log sink with chosen event times, then checks the files it leaves on disk.
 * The helpers build a sink, feed it messages stamped with a given day and list the folder, so day
 * changes and size limits are reached without waiting for the clock. The last test goes through
 * AppLog instead, whose logger is shared by the whole process, so its steps depend on their order:
 * not yet configured, configured, closed.
 */
#include "Quarn.Installer/services/rolling_file_sink.hpp"

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "Quarn.Installer/services/app_log.hpp"
#include "test-support/temp_dir.hpp"

namespace Quarn {
namespace {

namespace fs = std::filesystem;

// Noon keeps the event well away from midnight, where a clock change could move it to another
// date, and tm_isdst = -1 lets mktime work out daylight saving. tm counts years from 1900 and
// months from 0, so December 2026 is stored as 126 and 11.
spdlog::log_clock::time_point LocalNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return spdlog::log_clock::from_time_t(std::mktime(&tm));
}

void Log(RollingFileSink& sink, spdlog::log_clock::time_point time, std::string_view text) {
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, "test", spdlog::level::info, text);
  sink.log(msg);
}

// A directory listing has no fixed order, so the names are sorted before they are compared with a
// literal list.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The pattern writes the bare message, so an event takes its text plus one line end and the tests
// can count bytes against the limit.
std::shared_ptr<RollingFileSink> MakeSink(const fs::path& folder, std::uint64_t limit, size_t kept) {
  auto sink = std::make_shared<RollingFileSink>(folder / "installer.log", limit, kept);
  sink->set_pattern("%v");
  return sink;
}

TEST(RollingFileSinkTest, NewFileEachDayAndAtTheSizeLimitWithNothingLost) {
  TolvarTest::TempDir dir;
  auto sink = MakeSink(dir.Path(), 25, 14);
  auto day1 = LocalNoon(2026, 12, 17), day2 = LocalNoon(2026, 12, 18);
  Log(*sink, day1, "first 0123456789");  // 17 bytes with the line end
  Log(*sink, day1, "second 012345678");  // would pass 25: a new file
  // 17 + 2 = 19 bytes stay within 25, so this joins the second file.
  Log(*sink, day1, "x");
  // The new date starts again at a name without a number.
  Log(*sink, day2, "next day");
  // An event larger than the limit still gets written, alone in its file.
  Log(*sink, day2, std::string(40, 'L'));
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"installer-20261217.log", "installer-20261217_001.log",
                                                         "installer-20261218.log", "installer-20261218_001.log"}));
  EXPECT_EQ(TolvarTest::ReadFileText(dir / "installer-20261217.log"), "first 0123456789\n");
  EXPECT_EQ(TolvarTest::ReadFileText(dir / "installer-20261217_001.log"), "second 012345678\nx\n");
  EXPECT_EQ(TolvarTest::ReadFileText(dir / "installer-20261218.log"), "next day\n");
  EXPECT_EQ(sink->CurrentFile(), dir / "installer-20261218_001.log");

  // A later process continues the newest file of the day instead of overwriting it.
  auto again = MakeSink(dir.Path(), 1000, 14);
  // The 41 bytes already there plus these 10 fit the new limit of 1000.
  Log(*again, day2, "later run");
  EXPECT_EQ(TolvarTest::ReadFileText(dir / "installer-20261218_001.log"), std::string(40, 'L') + "\nlater run\n");
}

TEST(RollingFileSinkTest, KeepsOnlyTheNewestFilesAndLeavesOtherFilesAlone) {
  TolvarTest::TempDir dir;
  TolvarTest::WriteFileText(dir / "installer-notes.log", "not ours");
  TolvarTest::WriteFileText(dir / "other-20200101.log", "not ours");
  auto sink = MakeSink(dir.Path(), 1000, 3);
  // Five days with three files kept: days 1 and 2 go. The notes file has the prefix but no date,
  // the other one a date but a different prefix, so neither is deleted or counted among the three.
  for (int day = 1; day <= 5; ++day) Log(*sink, LocalNoon(2026, 1, day), "day " + std::to_string(day));
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"installer-20260103.log", "installer-20260104.log",
                                                         "installer-20260105.log", "installer-notes.log",
                                                         "other-20200101.log"}));
}

TEST(AppLogTest, ConfiguredLoggerWritesDebugEventsToDiskAtOnce) {
  TolvarTest::TempDir root;
  EXPECT_NO_THROW(AppLog::Logger()->Information("dropped before configuration"));
  auto logger = AppLog::Configure(root / "nested" / "root");
  EXPECT_EQ(AppLog::Logger(), logger);
  logger->Debug("Resolved {Channel}", {{"Channel", "beta"}});
  logger->Error("Stop failed", {}, std::make_exception_ptr(std::runtime_error("no such process")));
  fs::path folder = root / "nested" / "root" / AppLog::LogFolderName;
  std::vector<std::string> files = Names(folder);
  // Fatal on failure, because files[0] is read below.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("installer-") && files[0].ends_with(".log")) << files[0];
  // The user's alone: a log may name what the user opened.
  EXPECT_EQ(fs::status(folder / files[0]).permissions(), fs::perms(0600));
  EXPECT_EQ(AppLog::OpenFile(), folder / files[0]);
  // No flush: each event is on disk when the call returns.
  std::string text = TolvarTest::ReadFileText(folder / files[0]);
  EXPECT_NE(text.find("[debug] Resolved beta\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] Stop failed | no such process\n"), std::string::npos) << text;
  AppLog::CloseAndFlush();
  AppLog::Logger()->Information("dropped after closing");
  EXPECT_EQ(TolvarTest::ReadFileText(folder / files[0]), text);
}

}  // namespace
}  // namespace Quarn
