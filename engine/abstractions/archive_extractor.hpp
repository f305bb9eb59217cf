#pragma once
// Unpacking an application archive into a folder with an external archive
// tool (see archive_tool.hpp for its command line).

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/abstractions/archive_tool.hpp"

namespace TolvarExpress::Abstractions {

inline constexpr std::string_view ArchiveToolStartFailedMessage = "The archive tool could not be started";
// A failed run: Text1 + exit code + Text2 + archive path + Text3 + the tool's
// error output without surrounding white space.
inline constexpr std::string_view ArchiveFailedText1 = "Archive tool exited with ";
inline constexpr std::string_view ArchiveFailedText2 = " on ";
inline constexpr std::string_view ArchiveFailedText3 = ": ";
static_assert(ArchiveFailedText1.size() + ArchiveFailedText2.size() + ArchiveFailedText3.size() == 31);

class IArchiveExtractor {
 public:
  virtual ~IArchiveExtractor() = default;
  // Unpacks archive into destination (created with missing parents). A
  // partly unpacked destination is left as it is on failure: callers unpack
  // into staging folders.
  virtual void Extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       std::stop_token token) = 0;
};

struct ArchiveToolSettings {
  std::filesystem::path ToolPath;
  std::string OptionOne{ArchiveToolOptionOne};
  std::string OptionTwo{ArchiveToolOptionTwo};

  // ArchiveToolFileName in the folder of the running executable (the tool
  // ships beside the programs that use it); the bare name, looked up on PATH,
  // when that folder cannot be determined.
  static ArchiveToolSettings Default();
};

class DittoArchiveExtractor final : public IArchiveExtractor {
 public:
  explicit DittoArchiveExtractor(ArchiveToolSettings settings = ArchiveToolSettings::Default());
  static const std::shared_ptr<IArchiveExtractor>& Instance();

  const ArchiveToolSettings& Settings() const noexcept { return settings_; }

  // Runs the tool without a shell, its standard error captured and read to
  // the end before waiting (a chatty tool never stalls on a full pipe).
  // Failures: the platform's error for a tool that cannot be started;
  // Core::InvalidOperationException for a non-zero exit;
  // Core::OperationCanceledException when token is stopped while reading or
  // waiting (the tool is left to finish on its own and is reaped then).
  void Extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
               std::stop_token token) override;

 private:
  ArchiveToolSettings settings_;
};

}  // namespace TolvarExpress::Abstractions
