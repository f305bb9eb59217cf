#pragma once
// An archive extractor for tests that "unpacks" a fixed set of files (paths
// relative to the destination, with their text) whatever the archive holds,
// after checking that the archive file exists. A text starting with "#!" is
// unpacked executable (0755), as an archive keeps a script's mode. Counts its
// runs.

#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "engine/abstractions/archive_extractor.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarTest {

class FakeArchiveExtractor final : public TolvarExpress::Abstractions::IArchiveExtractor {
 public:
  explicit FakeArchiveExtractor(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  void Extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
               std::stop_token) override {
    if (!std::filesystem::is_regular_file(archive)) throw std::runtime_error("no archive at " + archive.string());
    std::filesystem::create_directories(destination);
    for (const auto& [path, text] : files_) {
      WriteFileText(destination / path, text);
      if (text.rfind("#!", 0) == 0)
        std::filesystem::permissions(destination / path, std::filesystem::perms(0755),
                                     std::filesystem::perm_options::replace);
    }
    ++runs;
  }

  std::atomic<int> runs{0};

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace TolvarTest
