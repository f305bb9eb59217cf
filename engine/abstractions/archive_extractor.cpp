/*
 * Unpacks an archive by running an external program: Extract creates the destination, starts the
 * tool with two options and two paths, reads its standard error to the end, waits for the exit
 * code and turns a non-zero one into an exception holding that text. The settings are fixed at
 * construction, so calls on the shared instance change nothing in it.
 */
#include "engine/abstractions/archive_extractor.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/abstractions/child_process.hpp"
#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Abstractions {
namespace {

std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view white_space = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(white_space);
  // Without this return, text of white space alone would pass npos to substr, which throws
  // std::out_of_range.
  if (first == std::string_view::npos) return {};
  // For "  ab\n" first is 2 and the last kept index 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(white_space) - first + 1);
}

}  // namespace

ArchiveToolSettings ArchiveToolSettings::Default() {
  ArchiveToolSettings settings;
  std::error_code ec;
  // The error_code overload reports a failed read instead of throwing, so the bare name can take
  // over.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  settings.ToolPath = ec ? std::filesystem::path(ArchiveToolFileName) : self.parent_path() / ArchiveToolFileName;
  return settings;
}

DittoArchiveExtractor::DittoArchiveExtractor(ArchiveToolSettings settings) : settings_(std::move(settings)) {}

const std::shared_ptr<IArchiveExtractor>& DittoArchiveExtractor::Instance() {
  static const std::shared_ptr<IArchiveExtractor> instance = std::make_shared<DittoArchiveExtractor>();
  return instance;
}

void DittoArchiveExtractor::Extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                    std::stop_token token) {
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) Core::ThrowErrno(ec.value(), "Creating folder", destination);

  ChildStartOptions options;
  options.Program = settings_.ToolPath;
  options.Arguments = {settings_.OptionOne, settings_.OptionTwo, archive.string(), destination.string()};
  options.CaptureStandardError = true;
  ChildProcess tool = ChildProcess::Start(options);
  if (tool.Id() <= 0) throw Core::InvalidOperationException(std::string(ArchiveToolStartFailedMessage));

  std::string error_output = tool.ReadStandardErrorToEnd(token);
  int exit_code = tool.WaitForExit(token);
  if (exit_code != 0) {
    throw Core::InvalidOperationException(fmt::format("{}{}{}{}{}{}", ArchiveFailedText1, exit_code,
                                                      ArchiveFailedText2, archive.string(), ArchiveFailedText3,
                                                      TrimWhiteSpace(error_output)));
  }
}

}  // namespace TolvarExpress::Abstractions
