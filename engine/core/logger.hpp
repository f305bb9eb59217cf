#pragma once
// The engine's logging seam: structured messages (a template such as
// "Downloading {Key} from {Host}" plus named values), a level and an optional
// error. Engine classes take an ILogger in their constructors and fall back to
// NullLogger::Instance() when given none.

#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace TolvarExpress::Core {

enum class LogLevel { Trace, Debug, Information, Warning, Error, Critical };

struct LogField {
  std::string Name;
  std::string Value;

  LogField(std::string name, std::string value) : Name(std::move(name)), Value(std::move(value)) {}
  template <class T>
  LogField(std::string name, const T& value) : Name(std::move(name)), Value(fmt::format("{}", value)) {}
};

using LogFields = std::vector<LogField>;

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void Write(LogLevel level, std::string_view message_template, const LogFields& fields,
                     std::exception_ptr error) = 0;

  void Debug(std::string_view t, const LogFields& f = {}) { Write(LogLevel::Debug, t, f, nullptr); }
  void Information(std::string_view t, const LogFields& f = {}) { Write(LogLevel::Information, t, f, nullptr); }
  void Warning(std::string_view t, const LogFields& f = {}, std::exception_ptr e = nullptr) {
    Write(LogLevel::Warning, t, f, std::move(e));
  }
  void Error(std::string_view t, const LogFields& f = {}, std::exception_ptr e = nullptr) {
    Write(LogLevel::Error, t, f, std::move(e));
  }
};

// "{Name}" placeholders replaced by the named values; unknown names stay as written.
std::string RenderLogMessage(std::string_view message_template, const LogFields& fields);
// The message of an error held in an exception_ptr (empty for none).
std::string DescribeError(const std::exception_ptr& error);

class NullLogger final : public ILogger {
 public:
  static const std::shared_ptr<ILogger>& Instance();
  void Write(LogLevel, std::string_view, const LogFields&, std::exception_ptr) override {}
};

// Keeps every entry; thread-safe. Used by tests to assert what was logged.
class CapturingLogger final : public ILogger {
 public:
  struct Entry {
    LogLevel Level;
    std::string Template;
    LogFields Fields;
    std::exception_ptr Error;
    std::string Rendered;
  };
  void Write(LogLevel level, std::string_view message_template, const LogFields& fields,
             std::exception_ptr error) override;
  std::vector<Entry> Entries() const;
  bool Contains(std::string_view message_template) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Forwards to an spdlog logger (the installer configures its sinks).
class SpdlogLogger final : public ILogger {
 public:
  explicit SpdlogLogger(std::shared_ptr<spdlog::logger> logger);
  void Write(LogLevel level, std::string_view message_template, const LogFields& fields,
             std::exception_ptr error) override;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace TolvarExpress::Core
