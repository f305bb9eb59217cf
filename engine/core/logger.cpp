/*
 * Renders message templates and implements the loggers behind ILogger. Both CapturingLogger and
 * SpdlogLogger pass their template and fields through RenderLogMessage; the first stores the
 * result beside the raw parts, the second appends the error text and forwards one finished string
 * to spdlog.
 */
#include "engine/core/logger.hpp"

#include <spdlog/spdlog.h>

namespace TolvarExpress::Core {

std::string RenderLogMessage(std::string_view message_template, const LogFields& fields) {
  std::string out;
  out.reserve(message_template.size());
  size_t i = 0;
  // Single left-to-right pass: inserted values are not scanned again, so braces inside a value
  // stay text. An unmatched '{' is copied and the scan moves on by one character, so in "{a{Key}"
  // the inner {Key} is still replaced.
  while (i < message_template.size()) {
    char c = message_template[i];
    if (c == '{') {
      size_t close = message_template.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string_view name = message_template.substr(i + 1, close - i - 1);
        const LogField* match = nullptr;
        // The loop runs to the end, so with duplicate names the last field wins.
        for (const auto& f : fields)
          if (f.Name == name) match = &f;
        if (match != nullptr) {
          out += match->Value;
          i = close + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string DescribeError(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    // Rethrowing is how the type behind an exception_ptr is reached; anything not derived from
    // std::exception gets a fixed text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

const std::shared_ptr<ILogger>& NullLogger::Instance() {
  static const std::shared_ptr<ILogger> instance = std::make_shared<NullLogger>();
  return instance;
}

void CapturingLogger::Write(LogLevel level, std::string_view message_template, const LogFields& fields,
                            std::exception_ptr error) {
  // Rendering and copying happen before the lock, which then covers only the append.
  Entry entry{level, std::string(message_template), fields, std::move(error),
              RenderLogMessage(message_template, fields)};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<CapturingLogger::Entry> CapturingLogger::Entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so callers can read it while other threads keep writing.
  return entries_;
}

bool CapturingLogger::Contains(std::string_view message_template) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.Template == message_template) return true;
  return false;
}

SpdlogLogger::SpdlogLogger(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

void SpdlogLogger::Write(LogLevel level, std::string_view message_template, const LogFields& fields,
                         std::exception_ptr error) {
  spdlog::logger* logger = logger_.get();
  if (logger == nullptr) return;
  // Rendering comes before spdlog's level filter, so a message that is later dropped still pays
  // for it.
  std::string text = RenderLogMessage(message_template, fields);
  if (error) text += " | " + DescribeError(error);
  spdlog::level::level_enum spd = spdlog::level::info;
  switch (level) {
    case LogLevel::Trace: spd = spdlog::level::trace; break;
    case LogLevel::Debug: spd = spdlog::level::debug; break;
    case LogLevel::Information: spd = spdlog::level::info; break;
    case LogLevel::Warning: spd = spdlog::level::warn; break;
    case LogLevel::Error: spd = spdlog::level::err; break;
    case LogLevel::Critical: spd = spdlog::level::critical; break;
  }
  logger->log(spd, text);
}

}  // namespace TolvarExpress::Core
