#pragma once
// The content source for one content host reached over HTTP.
//
// A file download goes to a part file beside its destination and resumes a
// part file left by an earlier attempt (of this or any other source) with an
// open byte range. Time limits guard every transfer, apart from the caller's
// stop: one from sending until the response headers arrive, one for each
// single body read (restarted at every read), and a rate floor: a body that
// brings fewer than a minimum of bytes per second over a whole window fails
// like a stalled one, so a host that trickles its bytes cannot hold a
// transfer for ever. A read into memory (GetBytes, for manifest-sized
// objects) may also have a limit on the whole call. The SHA-256 is checked
// before the part file is moved over the destination; a failed call never
// touches the destination. The source never retries: trying another host is
// the mirror source's job.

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
#include "engine/content/transfer_pace.hpp"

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
// A body under the rate floor (an I/O error, like a stall); values: bytes per
// second, seconds, base URL, key.
inline const std::string SlowBodyMessage =
    std::string("Fewer than {0} bytes per second for {1} seconds from {2} while reading key '{3}") +
    std::string(Abstractions::NotFoundSuffix);
// A GetBytes call past its whole-call limit (a timeout error); values: base
// URL, seconds, key.
inline const std::string FetchTimeoutMessage =
    std::string("No complete answer from {0} within {1} seconds for key '{2}") +
    std::string(Abstractions::NotFoundSuffix);

// The time limits of one source's transfers.
struct HttpTransferLimits {
  using Duration = std::chrono::milliseconds;
  static constexpr Duration DefaultResponseTimeout{10'000};
  static constexpr Duration DefaultStallTimeout{12'000};
  static constexpr std::int64_t DefaultMinimumRate = 1024;
  static constexpr Duration DefaultRateWindow{30'000};

  // From sending a request until its response headers are in.
  Duration ResponseTimeout = DefaultResponseTimeout;
  // Each single read of a body.
  Duration StallTimeout = DefaultStallTimeout;
  // The rate floor of every body, in bytes per second over any span of
  // RateWindow from the body's start: a body under it fails like a stall.
  // 0 sets no floor.
  std::int64_t MinimumRate = DefaultMinimumRate;
  Duration RateWindow = DefaultRateWindow;
  // A whole GetBytes call, from sending the request to the body's last byte;
  // none: no limit beyond the others. Meant for sources that serve only
  // manifest-sized objects: a large object at a slow but steady pace needs
  // the rate floor alone.
  std::optional<Duration> FetchTimeout = std::nullopt;

  friend bool operator==(const HttpTransferLimits&, const HttpTransferLimits&) = default;
};

class HttpContentSource final : public Abstractions::IContentSource {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration DefaultResponseTimeout = HttpTransferLimits::DefaultResponseTimeout;
  static constexpr Duration DefaultStallTimeout = HttpTransferLimits::DefaultStallTimeout;

  // http is shared with the other sources of a resolution; the source only
  // uses it. The other limits keep their defaults.
  HttpContentSource(std::string_view host, std::shared_ptr<HttpClient> http, std::string_view scheme,
                    std::optional<Duration> response_timeout = std::nullopt,
                    std::optional<Duration> stall_timeout = std::nullopt);
  // Core::ArgumentOutOfRangeException for a negative rate floor or window.
  HttpContentSource(std::string_view host, std::shared_ptr<HttpClient> http, std::string_view scheme,
                    HttpTransferLimits limits);

  // scheme + SchemeSeparator + host, trailing slashes removed.
  const std::string& BaseUrl() const noexcept { return base_url_; }
  const HttpTransferLimits& Limits() const noexcept { return limits_; }
  Duration ResponseTimeout() const noexcept { return limits_.ResponseTimeout; }
  Duration StallTimeout() const noexcept { return limits_.StallTimeout; }

  // BaseUrl + KeySeparator + key without its leading slashes; nothing escaped.
  std::string Url(std::string_view key) const;

  // The whole object; no hash is compared (callers verify the bytes). A
  // declared length past max_bytes fails before the body is read, and a body
  // that runs past it fails at the read that crosses it. Under the limits:
  //   Core::TimeoutException  ResponseTimeoutMessage, or FetchTimeoutMessage
  //                           once the whole-call limit has passed
  //   Core::IOException       StallTimeoutMessage, or SlowBodyMessage for a
  //                           body under the rate floor
  // (DownloadToFile raises the same, without the whole-call limit.)
  using IContentSource::GetBytes;
  std::vector<std::byte> GetBytes(const std::string& key, Abstractions::ByteLimit max_bytes,
                                  std::stop_token token) override;

  void DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                      const std::optional<std::string>& expected_hash, Abstractions::ByteLimit max_bytes,
                      const Abstractions::ContentProgressSink& progress, std::stop_token token) override;
  using IContentSource::DownloadToFile;

 private:
  // call_deadline: the end of a whole-call limit, if the call has one.
  std::unique_ptr<HttpResponse> SendWithResponseTimeout(const std::string& key, std::optional<std::int64_t> range_from,
                                                        std::optional<HttpClient::Clock::time_point> call_deadline,
                                                        const std::stop_token& token) const;
  // Moves a part file that already holds the whole object (its hash is the
  // expected one) onto destination; false, with nothing changed, otherwise.
  static bool TryFinishCompletePart(const std::filesystem::path& part, const std::filesystem::path& destination,
                                    const std::string& expected_hash,
                                    const Abstractions::ContentProgressSink& progress, const std::stop_token& token);
  // One read under the stall limit, the rate floor (pace holds the body's
  // count so far and is told of the bytes read) and call_deadline.
  std::size_t ReadWithStallTimeout(HttpResponse& response, std::span<std::byte> buffer, const std::string& key,
                                   TransferPace& pace, std::int64_t& body_bytes,
                                   std::optional<HttpClient::Clock::time_point> call_deadline,
                                   const std::stop_token& token) const;
  TransferPace StartPace() const;

  std::shared_ptr<HttpClient> http_;
  std::string base_url_;
  HttpTransferLimits limits_;
};

// A time limit in seconds as the messages write it.
std::string FormatSeconds(std::chrono::milliseconds duration);

}  // namespace TolvarExpress::Content
