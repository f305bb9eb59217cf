/*
 * Builds the process-wide logger and hands it out through shared pointers kept in globals under
 * one mutex. Configure replaces all three, Logger and OpenFile copy one out, and CloseAndFlush
 * empties them. Callers that already hold the logger keep it, and its sink, alive after that.
 */
#include "Quarn.Installer/services/app_log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#include "Quarn.Installer/services/rolling_file_sink.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn {

namespace Core = TolvarExpress::Core;

namespace {
std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_spdlog;
std::shared_ptr<Core::ILogger> g_logger;
std::shared_ptr<RollingFileSink> g_sink;
}  // namespace

std::shared_ptr<Core::ILogger> AppLog::Configure(const std::filesystem::path& root) {
  std::filesystem::path folder = Core::TranslateSystemErrors([&] {
    std::filesystem::path f = std::filesystem::absolute(root / LogFolderName);
    std::filesystem::create_directories(f);
    return f;
  });
  auto sink = std::make_shared<RollingFileSink>(folder / LogFileName, FileSizeLimitBytes, RetainedFileCount);
  sink->set_level(spdlog::level::trace);
  sink->set_pattern(std::string(LogOutputTemplate));
  auto logger = std::make_shared<spdlog::logger>("quarn", sink);
  // The sink accepts every level, so this one decides: a debug event is written, a trace event is
  // dropped.
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::trace);
  // A sink failure must not reach the console.
  logger->set_error_handler([](const std::string&) {});
  auto wrapped = std::make_shared<Core::SpdlogLogger>(logger);
  // Locked only once everything is built, so a throw above leaves the earlier logger in place.
  std::lock_guard lock(g_mutex);
  g_spdlog = logger;
  g_logger = wrapped;
  g_sink = sink;
  return wrapped;
}

std::shared_ptr<Core::ILogger> AppLog::Logger() {
  std::lock_guard lock(g_mutex);
  return g_logger ? g_logger : Core::NullLogger::Instance();
}

std::filesystem::path AppLog::OpenFile() {
  std::shared_ptr<RollingFileSink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  // Asked outside the lock, on a copy that keeps the sink alive if CloseAndFlush runs meanwhile.
  return sink ? sink->OpenFile() : std::filesystem::path();
}

void AppLog::CloseAndFlush() noexcept {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_mutex);
    // The move leaves the global null, so a second call returns early.
    logger = std::move(g_spdlog);
    g_logger.reset();
    g_sink.reset();
  }
  if (!logger) return;
  try {
    logger->flush();
  } catch (...) {
  }
  // The sink closes its file when the last holder lets go of it; an event
  // still being written on another thread finishes first.
}

}  // namespace Quarn
