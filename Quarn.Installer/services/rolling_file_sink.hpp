#pragma once
// A log file sink that starts a new file each day and whenever a file would
// grow past a size limit, and keeps only the newest files. Files are named
// after the configured file name with the day and, from the second file of a
// day on, a sequence number: "installer-20261217.log",
// "installer-20261217_001.log". Each event is written to the file with one
// append, unbuffered, so it is on disk as soon as it is logged, and other
// processes may append to the same file. A file that cannot be opened or
// written loses the event, never the caller's work. Files are the user's
// alone (FileMode): a log may name what the user opened.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "engine/core/unique_fd.hpp"

namespace Quarn {

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr unsigned FileMode = 0600;

  // file: the folder and the base name; the folder must exist.
  RollingFileSink(std::filesystem::path file, std::uint64_t size_limit_bytes, std::size_t retained_files);

  // The file the last event went to (empty before the first event).
  std::filesystem::path CurrentFile();
  // The file the sink writes to, or empty while none is open.
  std::filesystem::path OpenFile();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::filesystem::path NameFor(int day, int sequence) const;
  void Open(int day, int sequence);
  void Prune();

  std::filesystem::path folder_;
  std::string stem_;
  std::string extension_;
  std::uint64_t size_limit_;
  std::size_t retained_;

  TolvarExpress::Core::UniqueFd fd_;
  std::filesystem::path current_;
  int day_ = 0;
  int sequence_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace Quarn
