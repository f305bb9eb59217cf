#pragma once
// A content source over a folder laid out like a content host (for example a
// tree written by the publisher): a key names a file under the folder, and no
// key can name anything outside it.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/abstractions/content_source.hpp"

namespace TolvarExpress::Content {

class LocalContentSource final : public Abstractions::IContentSource {
 public:
  explicit LocalContentSource(std::string_view root);

  const std::string& Root() const noexcept { return root_; }
  // The full path of a key's file; UnsafePathException for a key that is not
  // a safe relative path or would leave Root.
  std::string Resolve(std::string_view key) const;

  using IContentSource::GetBytes;
  std::vector<std::byte> GetBytes(const std::string& key, Abstractions::ByteLimit max_bytes,
                                  std::stop_token token) override;
  // Copies the key's file straight to the destination, hashing as it goes
  // (no part file, no resume); a mismatching file stays in place.
  void DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                      const std::optional<std::string>& expected_hash, Abstractions::ByteLimit max_bytes,
                      const Abstractions::ContentProgressSink& progress, std::stop_token token) override;
  using IContentSource::DownloadToFile;

 private:
  std::string root_;
};

}  // namespace TolvarExpress::Content
