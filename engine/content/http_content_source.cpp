#include "engine/content/http_content_source.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "engine/content/background_hasher.hpp"
#include "engine/content/output_file.hpp"
#include "engine/content/transfer_buffer.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/publishing/cdn_keys.hpp"

namespace TolvarExpress::Content {

using Abstractions::ContentNotFoundException;
using Abstractions::ContentProgress;
using Abstractions::HashMismatchException;

namespace {

constexpr int StatusNotFound = 404;
constexpr int StatusPartialContent = 206;
constexpr int StatusRangeNotSatisfiable = 416;

// Length of an existing regular file, 0 when there is none.
std::int64_t ExistingLength(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

std::string FormatSeconds(std::chrono::milliseconds duration) {
  return fmt::format(fmt::runtime(SecondsFormat), std::chrono::duration<double>(duration).count());
}

HttpContentSource::HttpContentSource(std::string_view host, std::shared_ptr<HttpClient> http,
                                     std::string_view scheme, std::optional<Duration> response_timeout,
                                     std::optional<Duration> stall_timeout)
    : HttpContentSource(host, std::move(http), scheme,
                        HttpTransferLimits{.ResponseTimeout = response_timeout.value_or(DefaultResponseTimeout),
                                           .StallTimeout = stall_timeout.value_or(DefaultStallTimeout)}) {}

HttpContentSource::HttpContentSource(std::string_view host, std::shared_ptr<HttpClient> http,
                                     std::string_view scheme, HttpTransferLimits limits)
    : http_(std::move(http)), limits_(limits) {
  if (!http_) throw Core::ArgumentException("An HTTP client is required (http)");
  // Refuses a negative floor or window now rather than at the first transfer.
  (void)StartPace();
  base_url_ = std::string(scheme) + std::string(SchemeSeparator) + std::string(host);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string HttpContentSource::Url(std::string_view key) const {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  std::string url = base_url_;
  url += Publishing::CdnKeys::KeySeparator;
  url += key;
  return url;
}

std::unique_ptr<HttpResponse> HttpContentSource::SendWithResponseTimeout(
    const std::string& key, std::optional<std::int64_t> range_from,
    std::optional<HttpClient::Clock::time_point> call_deadline, const std::stop_token& token) const {
  auto deadline = HttpClient::Clock::now() + limits_.ResponseTimeout;
  const bool call_limit_first = call_deadline && *call_deadline < deadline;
  if (call_limit_first) deadline = *call_deadline;
  try {
    return http_->Send(Url(key), range_from, deadline, token);
  } catch (const Core::TimeoutException&) {
    Core::ThrowIfStopRequested(token);
    if (call_limit_first)
      throw Core::TimeoutException(
          fmt::format(fmt::runtime(FetchTimeoutMessage), base_url_, FormatSeconds(*limits_.FetchTimeout), key),
          std::current_exception());
    throw Core::TimeoutException(
        fmt::format(fmt::runtime(ResponseTimeoutMessage), base_url_, FormatSeconds(limits_.ResponseTimeout), key),
        std::current_exception());
  }
}

TransferPace HttpContentSource::StartPace() const {
  return TransferPace(limits_.MinimumRate, limits_.RateWindow, TransferPace::Clock::now());
}

std::size_t HttpContentSource::ReadWithStallTimeout(HttpResponse& response, std::span<std::byte> buffer,
                                                    const std::string& key, TransferPace& pace,
                                                    std::int64_t& body_bytes,
                                                    std::optional<HttpClient::Clock::time_point> call_deadline,
                                                    const std::stop_token& token) const {
  // The read waits until the first of the three limits; the one that ends
  // the wait names the failure. A floor already broken ends a read that
  // finds no byte waiting at once.
  enum class Limit { Stall, Rate, Call };
  auto deadline = HttpClient::Clock::now() + limits_.StallTimeout;
  Limit limit = Limit::Stall;
  if (const auto floor = pace.Deadline(); floor && *floor < deadline) {
    deadline = *floor;
    limit = Limit::Rate;
  }
  if (call_deadline && *call_deadline < deadline) {
    deadline = *call_deadline;
    limit = Limit::Call;
  }
  std::size_t n = 0;
  try {
    n = response.Read(buffer, deadline);
  } catch (const Core::TimeoutException&) {
    Core::ThrowIfStopRequested(token);
    switch (limit) {
      case Limit::Call:
        throw Core::TimeoutException(
            fmt::format(fmt::runtime(FetchTimeoutMessage), base_url_, FormatSeconds(*limits_.FetchTimeout), key),
            std::current_exception());
      case Limit::Rate:
        throw Core::IOException(fmt::format(fmt::runtime(SlowBodyMessage), limits_.MinimumRate,
                                            FormatSeconds(limits_.RateWindow), base_url_, key),
                                std::current_exception());
      case Limit::Stall:
        break;
    }
    throw Core::IOException(
        fmt::format(fmt::runtime(StallTimeoutMessage), FormatSeconds(limits_.StallTimeout), base_url_, key),
        std::current_exception());
  }
  if (n > 0) {
    body_bytes += static_cast<std::int64_t>(n);
    pace.Record(body_bytes, TransferPace::Clock::now());
  }
  return n;
}

std::vector<std::byte> HttpContentSource::GetBytes(const std::string& key, Abstractions::ByteLimit max_bytes,
                                                   std::stop_token token) {
  Abstractions::CheckByteLimit(max_bytes);
  std::optional<HttpClient::Clock::time_point> call_deadline;
  if (limits_.FetchTimeout) call_deadline = HttpClient::Clock::now() + *limits_.FetchTimeout;
  auto response = SendWithResponseTimeout(key, std::nullopt, call_deadline, token);
  if (response->StatusCode() == StatusNotFound) throw ContentNotFoundException(key);
  response->EnsureSuccessStatus();

  std::vector<std::byte> bytes;
  if (auto length = response->ContentLength(); length && *length > 0) {
    Abstractions::EnsureWithinByteLimit(key, *length, max_bytes);
    if (*length <= std::numeric_limits<std::int32_t>::max()) bytes.reserve(static_cast<std::size_t>(*length));
  }
  TransferBuffer buffer;
  TransferPace pace = StartPace();
  std::int64_t body_bytes = 0;
  while (true) {
    std::size_t n = ReadWithStallTimeout(*response, buffer.Span(), key, pace, body_bytes, call_deadline, token);
    if (n == 0) break;
    Abstractions::EnsureWithinByteLimit(key, static_cast<std::int64_t>(bytes.size() + n), max_bytes);
    bytes.insert(bytes.end(), buffer.Span().begin(), buffer.Span().begin() + static_cast<std::ptrdiff_t>(n));
  }
  return bytes;
}

void HttpContentSource::DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                                       const std::optional<std::string>& expected_hash,
                                       Abstractions::ByteLimit max_bytes,
                                       const Abstractions::ContentProgressSink& progress, std::stop_token token) {
  Abstractions::CheckByteLimit(max_bytes);
  const std::filesystem::path part = destination.string() + std::string(PartFileSuffix);
  // A part file past the limit cannot be a prefix of the object.
  if (max_bytes && ExistingLength(part) > *max_bytes) Fs::AtomicFile::Delete(part);
  const std::int64_t existing = ExistingLength(part);

  auto response = SendWithResponseTimeout(
      key, existing > 0 ? std::optional<std::int64_t>(existing) : std::nullopt, std::nullopt, token);
  const int status = response->StatusCode();
  if (status == StatusNotFound) throw ContentNotFoundException(key);
  if (status == StatusRangeNotSatisfiable && existing > 0) {
    // The range starts at or beyond the object's end: the part file may be
    // the whole object, left by a crash between its final flush and the move.
    if (expected_hash && TryFinishCompletePart(part, destination, *expected_hash, progress, token)) return;
    // Longer than the object or not it: refused by every host on every later
    // attempt; kept, it would block this destination for good. Dropped, the
    // next attempt starts from 0.
    Fs::AtomicFile::Delete(part);
  }
  response->EnsureSuccessStatus();

  // A host that ignores the range answers 200 with the whole object: start
  // over. The part file is emptied only once it is locked for this transfer
  // (see OutputFile), so a concurrent writer's bytes are never thrown away.
  const bool resume = status == StatusPartialContent && existing > 0;
  const std::int64_t start = resume ? existing : 0;

  std::optional<std::int64_t> total;
  if (auto length = response->ContentLength(); length && start + *length > 0) total = start + *length;
  if (total) Abstractions::EnsureWithinByteLimit(key, *total, max_bytes, expected_hash);

  // The final move would create a missing folder; the part file beside the
  // destination needs it first.
  if (part.has_parent_path())
    Core::TranslateSystemErrors([&] { std::filesystem::create_directories(part.parent_path()); });
  // The hash is taken from the bytes as they arrive, on a thread of its own
  // so that it overlaps receiving and writing; the object is never read back
  // from disk. A resumed transfer hashes the prefix it continues once.
  std::optional<BackgroundHasher> hash;
  if (expected_hash) hash.emplace();
  try {
    OutputFile file(part, resume ? OutputFile::Mode::Append : OutputFile::Mode::Truncate);
    if (file.Length() != start)
      throw Core::IOException(fmt::format("The part file {} changed while its download was being resumed",
                                          part.string()));
    if (hash && start > 0) hash->UpdateFromFile(part, static_cast<std::uint64_t>(start), token);
    std::optional<TransferBuffer> plain;
    if (!hash) plain.emplace();
    std::int64_t received = start;
    // Judged from here: hashing a resumed prefix is not the host's time.
    TransferPace pace = StartPace();
    std::int64_t body_bytes = 0;
    bool done = false;
    while (!done) {
      // One block is filled by as many reads as it takes before it goes to
      // the hasher: fewer hand-overs between the threads.
      const std::span<std::byte> block = hash ? hash->Acquire() : plain->Span();
      std::size_t filled = 0;
      while (filled < block.size()) {
        const std::size_t n =
            ReadWithStallTimeout(*response, block.subspan(filled), key, pace, body_bytes, std::nullopt, token);
        if (n == 0) {
          done = true;
          break;
        }
        Abstractions::EnsureWithinByteLimit(key, received + static_cast<std::int64_t>(n), max_bytes, expected_hash);
        file.Write(block.subspan(filled, n));
        filled += n;
        received += static_cast<std::int64_t>(n);
        if (progress) progress(ContentProgress{received, total});
      }
      if (hash && filled > 0) hash->Submit(filled);
    }
    file.FlushAndClose();
  } catch (const Abstractions::ContentTooLargeException&) {
    // Not the object: a later attempt must not resume from these bytes.
    Fs::AtomicFile::Delete(part);
    throw;
  }
  response.reset();

  if (hash) {
    std::string actual = hash->FinishHex();
    if (!Crypto::Sha256Hasher::HashesEqual(*expected_hash, actual)) {
      Fs::AtomicFile::Delete(part);
      throw HashMismatchException(key, *expected_hash, actual);
    }
  }
  Fs::AtomicFile::Move(part, destination, /*overwrite=*/true);
}

bool HttpContentSource::TryFinishCompletePart(const std::filesystem::path& part,
                                              const std::filesystem::path& destination,
                                              const std::string& expected_hash,
                                              const Abstractions::ContentProgressSink& progress,
                                              const std::stop_token& token) {
  // Held locked while it is hashed and moved: a concurrent transfer to the
  // same destination cannot change it in between.
  OutputFile file(part, OutputFile::Mode::Append);
  const std::int64_t length = file.Length();
  Crypto::IncrementalSha256 hash;
  hash.UpdateFromFile(part, static_cast<std::uint64_t>(length), token);
  if (!Crypto::Sha256Hasher::HashesEqual(expected_hash, hash.FinishHex())) return false;
  Fs::AtomicFile::Move(part, destination, /*overwrite=*/true);
  if (progress) progress(ContentProgress{length, length});
  return true;
}

}  // namespace TolvarExpress::Content
