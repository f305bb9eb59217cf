#pragma once
// The HTTP transport of the content sources, on libcurl.
//
// One HttpClient serves every source of a resolution and may be used from
// any number of threads at once. A request completes as soon as the final
// response's headers have arrived; the body is then pulled by the caller one
// read at a time, so every wait (for the headers, for each read) has its own
// deadline and the caller's stop is honoured at once. libcurl never holds
// more than one receive buffer of body data for a response, so memory does
// not grow with the object's size.
//
// Only http and https are spoken, also on redirects, and an https request is
// never redirected to plain http. No Accept-Encoding is sent, so bodies and
// byte ranges are exactly the stored bytes. TLS peers are verified.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace TolvarExpress::Content {

// The client's error for a response whose status is not a success; the
// status is the exception's StatusCode.
inline constexpr std::string_view HttpStatusErrorMessage = "The content host answered {} for {}";

class HttpResponse;

class HttpClient {
 public:
  using Clock = std::chrono::steady_clock;
  // libcurl's receive buffer: the largest block one delivery hands over, and
  // so the most body data a response ever holds beyond the caller's buffer.
  static constexpr std::size_t ReceiveBufferSize = 128 * 1024;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET for url, with an open byte range from range_from when given
  // (the only header ever added), and returns when the final response's
  // headers are in, whatever its status.
  //   Core::TimeoutException            headers_deadline passed first
  //   Core::OperationCanceledException  token stopped
  //   Core::HttpRequestException (0)    the request failed (refused, name, TLS,
  //                                     a scheme other than http/https, ...)
  // The token stays bound to the response: a stop also ends its body reads.
  std::unique_ptr<HttpResponse> Send(const std::string& url, std::optional<std::int64_t> range_from,
                                     Clock::time_point headers_deadline, std::stop_token token);

  // Internal: transfers check a multi handle out of the pool and give it back,
  // so idle connections are reused without sharing one connection cache
  // between threads.
  void* AcquireMulti();
  void ReleaseMulti(void* multi);

  // The body bytes the responses of this client have taken from libcurl so
  // far (what was received, whether or not a reader consumed it): the cost
  // of downloads in received data, for checks and measurements.
  std::int64_t BodyBytesAccepted() const noexcept { return body_bytes_accepted_.load(); }

 private:
  friend class HttpResponse;
  struct Share;
  std::unique_ptr<Share> share_;
  std::mutex pool_mutex_;
  std::vector<void*> idle_multis_;
  std::atomic<std::int64_t> body_bytes_accepted_{0};
};

// One response in flight. Used by one thread at a time.
class HttpResponse {
 public:
  using Clock = HttpClient::Clock;

  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int StatusCode() const noexcept { return status_; }
  bool IsSuccessStatus() const noexcept { return status_ >= 200 && status_ <= 299; }
  // The declared Content-Length, none when the response declares none.
  std::optional<std::int64_t> ContentLength() const noexcept { return content_length_; }
  const std::string& Url() const noexcept { return url_; }

  // Core::HttpRequestException carrying the status unless it is a success.
  void EnsureSuccessStatus() const;

  // Reads the next bytes of the body into buffer (at least one, unless the
  // body has ended: then 0).
  //   Core::TimeoutException            no byte arrived before deadline
  //   Core::OperationCanceledException  the request's token stopped
  //   Core::IOException                 the body broke off (cut, truncated, reset)
  std::size_t Read(std::span<std::byte> buffer, Clock::time_point deadline);

 private:
  friend class HttpClient;
  HttpResponse(HttpClient& client, std::string url);

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  std::size_t Accept(const char* data, std::size_t size);
  std::size_t DrainStaged();
  void Perform();
  void Poll(Clock::time_point deadline);
  [[noreturn]] void ThrowTransferError(bool in_body) const;

  HttpClient& client_;
  std::string url_;
  void* easy_ = nullptr;
  void* multi_ = nullptr;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
  std::stop_token token_;

  int status_ = 0;
  std::optional<std::int64_t> content_length_;
  bool headers_done_ = false;
  int block_status_ = 0;
  bool block_has_location_ = false;

  bool done_ = false;
  int result_ = 0;
  bool paused_ = false;

  // Body bytes that libcurl handed over but no read has taken yet (at most
  // one receive buffer: further deliveries pause the transfer).
  std::vector<char> staged_;
  std::size_t staged_offset_ = 0;
  std::byte* target_ = nullptr;
  std::size_t target_size_ = 0;
  std::size_t target_filled_ = 0;

  std::vector<char> error_buffer_;
};

}  // namespace TolvarExpress::Content
