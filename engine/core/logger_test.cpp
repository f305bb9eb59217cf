/*
 * Runs SpdlogLogger against an in-memory stream and compares the exact output, covering rendering,
 * level mapping, error suffix, filtering and a null logger.
 */
#include "engine/core/logger.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Core {
namespace {

TEST(SpdlogLogger, WritesRenderedTextLevelAndError) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto spd = std::make_shared<spdlog::logger>("test", sink);
  // The pattern leaves only level and message, so no timestamp makes the expected text vary.
  spd->set_pattern("%l|%v");
  // An spdlog logger starts at info level, which would drop the debug line below.
  spd->set_level(spdlog::level::trace);
  SpdlogLogger logger(spd);

  // Braces in values (JSON, paths) must reach the log as text, not as a format.
  logger.Information("State {Path} holds {Json}", {{"Path", "/a/{b}"}, {"Json", "{\"x\":1}"}});
  logger.Warning("Retrying {Key}", {{"Key", "k"}}, std::make_exception_ptr(IOException("disk busy")));
  // ILogger has no shorthand for Critical, so Write is called directly.
  logger.Write(LogLevel::Critical, "plain", {}, nullptr);
  logger.Debug("{Unknown} stays");
  spd->flush();

  EXPECT_EQ(out.str(),
            "info|State /a/{b} holds {\"x\":1}\n"
            "warning|Retrying k | disk busy\n"
            "critical|plain\n"
            "debug|{Unknown} stays\n");
}

TEST(SpdlogLogger, RespectsTheSpdlogLevelAndToleratesNoLogger) {
  std::ostringstream out;
  auto spd = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  spd->set_pattern("%v");
  spd->set_level(spdlog::level::warn);
  SpdlogLogger logger(spd);
  logger.Information("hidden");
  logger.Error("shown");
  spd->flush();
  EXPECT_EQ(out.str(), "shown\n");

  // Passes if neither call crashes: Write returns early without a logger, and NullLogger discards
  // everything.
  SpdlogLogger none(nullptr);
  none.Error("nowhere");
  NullLogger::Instance()->Error("nowhere");
}

}  // namespace
}  // namespace TolvarExpress::Core
