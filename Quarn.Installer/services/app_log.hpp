#pragma once
// The installer's process-wide logger: one rolling file under the install
// root (a new file each day and at FileSizeLimitBytes, RetainedFileCount files
// kept, every event on disk when it is logged), minimum level Debug, no
// console output. Every part of the installer and the engine objects it builds
// log through Logger().

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "engine/core/logger.hpp"

namespace Quarn {

class AppLog {
 public:
  static constexpr std::string_view LogFolderName = "logs";
  static constexpr std::string_view LogFileName = "installer.log";
  // spdlog pattern: local time with offset, level, message.
  static constexpr std::string_view LogOutputTemplate = "%Y-%m-%d %H:%M:%S.%e %z [%l] %v";
  static constexpr std::uint64_t FileSizeLimitBytes = 52'428'800;
  static constexpr std::size_t RetainedFileCount = 14;

  // Creates root/LogFolderName (with its parents) and makes a logger over it
  // the process-wide one; answers it. Raises the platform's error when the
  // folder cannot be created.
  static std::shared_ptr<TolvarExpress::Core::ILogger> Configure(const std::filesystem::path& root);
  // The process-wide logger; a logger that drops everything before Configure
  // and after CloseAndFlush.
  static std::shared_ptr<TolvarExpress::Core::ILogger> Logger();
  // The file the log writes to, or empty while none is open (none could be
  // made, or nothing was logged yet).
  static std::filesystem::path OpenFile();
  // Flushes and closes the log file; later events are dropped.
  static void CloseAndFlush() noexcept;
};

}  // namespace Quarn
