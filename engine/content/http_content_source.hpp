#pragma once
// The content source for one content host reached over HTTP.
//
// A file download goes to a part file beside its destination and resumes a
// part file left by an earlier attempt (of this or any other source) with an
// open byte range. Two time limits guard it, apart from the caller's stop:
// one from sending until the response headers arrive, and one for each single
// body read, restarted at every read, so a slow but steady body never times
// out however long it takes. The SHA-256 is checked before the part file is
// moved over the destination; a failed call never touches the destination.
// The source never retries: trying another host is the mirror source's job.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/content_source.hpp"
#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/http_client.hpp"

namespace TolvarExpress::Content {

inline constexpr std::string_view SchemeSeparator = "://";
inline constexpr std::string_view PartFileSuffix = ".part";
// How a time limit's seconds are written into the messages below.
inline constexpr std::string_view SecondsFormat = "{:g}";
// Values: base URL, seconds, key.
inline const std::string ResponseTimeoutMessage =
    std::string("No response headers from {0} within {1} seconds for key '{2}") +
    std::string(Abstractions::NotFoundSuffix);
// Values: seconds, base URL, key.
inline const std::string StallTimeoutMessage =
    std::string("No data for {0} seconds from {1} while reading key '{2}") +
    std::string(Abstractions::NotFoundSuffix);

class HttpContentSource final : public Abstractions::IContentSource {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration DefaultResponseTimeout{10'000};
  static constexpr Duration DefaultStallTimeout{12'000};

  // http is shared with the other sources of a resolution; the source only
  // uses it.
  HttpContentSource(std::string_view host, std::shared_ptr<HttpClient> http, std::string_view scheme,
                    std::optional<Duration> response_timeout = std::nullopt,
                    std::optional<Duration> stall_timeout = std::nullopt);

  // scheme + SchemeSeparator + host, trailing slashes removed.
  const std::string& BaseUrl() const noexcept { return base_url_; }
  Duration ResponseTimeout() const noexcept { return response_timeout_; }
  Duration StallTimeout() const noexcept { return stall_timeout_; }

  // BaseUrl + KeySeparator + key without its leading slashes; nothing escaped.
  std::string Url(std::string_view key) const;

  // The whole object; no hash is compared (callers verify the bytes). A
  // declared length past max_bytes fails before the body is read, and a body
  // that runs past it fails at the read that crosses it.
  using IContentSource::GetBytes;
  std::vector<std::byte> GetBytes(const std::string& key, Abstractions::ByteLimit max_bytes,
                                  std::stop_token token) override;

  void DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                      const std::optional<std::string>& expected_hash, Abstractions::ByteLimit max_bytes,
                      const Abstractions::ContentProgressSink& progress, std::stop_token token) override;
  using IContentSource::DownloadToFile;

 private:
  std::unique_ptr<HttpResponse> SendWithResponseTimeout(const std::string& key, std::optional<std::int64_t> range_from,
                                                        const std::stop_token& token) const;
  // Moves a part file that already holds the whole object (its hash is the
  // expected one) onto destination; false, with nothing changed, otherwise.
  static bool TryFinishCompletePart(const std::filesystem::path& part, const std::filesystem::path& destination,
                                    const std::string& expected_hash,
                                    const Abstractions::ContentProgressSink& progress, const std::stop_token& token);
  std::size_t ReadWithStallTimeout(HttpResponse& response, std::span<std::byte> buffer, const std::string& key,
                                   const std::stop_token& token) const;

  std::shared_ptr<HttpClient> http_;
  std::string base_url_;
  Duration response_timeout_;
  Duration stall_timeout_;
};

// A time limit in seconds as the messages write it.
std::string FormatSeconds(std::chrono::milliseconds duration);

}  // namespace TolvarExpress::Content
