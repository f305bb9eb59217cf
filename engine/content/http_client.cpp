/*
 * Runs HTTP transfers on libcurl's multi interface, driven by the calling thread. HttpClient::Send
 * pairs one easy handle with a multi handle from the pool and alternates Perform and Poll until
 * OnHeader has seen the final header block. HttpResponse::Read then drives the same loop for the
 * body: libcurl calls OnBody inside Perform, and Accept copies into the reader's buffer or stages
 * the excess. Destroying the response returns the multi handle, so each response must be gone
 * before its client.
 */
#include "engine/content/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Content {

namespace {

constexpr long MaxRedirects = 10;
// Idle multi handles (each with its own idle connections) kept for reuse.
constexpr std::size_t MaxIdleMultis = 32;
// Longest single wait in the poll loops; deadlines and stops end it sooner.
constexpr int MaxPollMs = 1000;

// call_once leaves the flag unset when the lambda throws, so the next client constructed tries the
// initialisation again.
void InitLibcurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Core::InvalidOperationException("libcurl could not be initialised");
  });
}

// The header keeps handles as void* and so needs no curl.h; these casts restore the types.
CURL* Easy(void* p) { return static_cast<CURL*>(p); }
CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

// Lowers ASCII letters of text but not of prefix, so the prefix must be passed in lower case:
// "HTTPS:" matches "https:", not the reverse.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// curl_easy_setopt is variadic and reads the argument as the type the option expects. T is passed
// through unconverted, so numeric options need a long, hence 1L and the casts at the calls.
template <class T>
void SetOption(CURL* easy, CURLoption option, T value) {
  CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK)
    throw Core::InvalidOperationException(fmt::format("libcurl refused an option: {}", curl_easy_strerror(code)));
}

}  // namespace

// DNS answers and TLS sessions are shared between every transfer of the
// client through one share handle. Connections are not put in it: libcurl's
// shared connection cache is not safe across threads, so idle connections
// live in pooled multi handles instead, each used by one thread at a time.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // libcurl names the kind of data it is about to touch, which picks one mutex. The access mode is
  // ignored: shared access locks exclusively too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient() : share_(std::make_unique<Share>()) {
  InitLibcurlOnce();
  share_->handle = curl_share_init();
  if (share_->handle == nullptr) throw Core::InvalidOperationException("libcurl could not create a share handle");
  curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
  curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
  // The callbacks get this raw pointer back, so the Share must keep its address while the handle
  // lives; the unique_ptr sees to that.
  curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Responses hold a reference to the client, and their easy handles use the share, which libcurl
// will not free while a handle is attached.
HttpClient::~HttpClient() {
  for (void* multi : idle_multis_) curl_multi_cleanup(Multi(multi));
  curl_share_cleanup(share_->handle);
}

// Takes the most recently returned handle, whose connections are the likeliest to be still open.
// Once popped it belongs to the caller alone until ReleaseMulti.
void* HttpClient::AcquireMulti() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_multis_.empty()) {
      void* multi = idle_multis_.back();
      idle_multis_.pop_back();
      return multi;
    }
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) throw Core::InvalidOperationException("libcurl could not create a multi handle");
  return multi;
}

void HttpClient::ReleaseMulti(void* multi) {
  {
    std::lock_guard lock(pool_mutex_);
    if (idle_multis_.size() < MaxIdleMultis) {
      idle_multis_.push_back(multi);
      return;
    }
  }
  // Reached when the pool is full. Closing the idle connections happens outside the lock, so other
  // transfers need not wait for it.
  curl_multi_cleanup(Multi(multi));
}

std::unique_ptr<HttpResponse> HttpClient::Send(const std::string& url, std::optional<std::int64_t> range_from,
                                               Clock::time_point headers_deadline, std::stop_token token) {
  Core::ThrowIfStopRequested(token);
  // Created before the libcurl handles so that its destructor frees whatever has been acquired if
  // a later step throws. The constructor is private, which rules out make_unique.
  std::unique_ptr<HttpResponse> response(new HttpResponse(*this, url));
  CURL* easy = curl_easy_init();
  if (easy == nullptr) throw Core::InvalidOperationException("libcurl could not create a transfer");
  response->easy_ = easy;

  const bool secure = StartsWithIgnoringCase(url, "https:");
  SetOption(easy, CURLOPT_URL, url.c_str());
  SetOption(easy, CURLOPT_SHARE, share_->handle);
  SetOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may never leave TLS once a request started on it.
  SetOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  SetOption(easy, CURLOPT_FOLLOWLOCATION, 1L);
  SetOption(easy, CURLOPT_MAXREDIRS, MaxRedirects);
  SetOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  SetOption(easy, CURLOPT_NOSIGNAL, 1L);
  // Without this, a proxy's "200" answer to CONNECT would reach OnHeader and be taken for the
  // final response.
  SetOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SetOption(easy, CURLOPT_BUFFERSIZE, static_cast<long>(HttpClient::ReceiveBufferSize));
  // libcurl keeps this pointer rather than a copy, so the buffer lives in the response and must
  // not be resized. String options such as the URL and range are copied.
  SetOption(easy, CURLOPT_ERRORBUFFER, response->error_buffer_.data());
  SetOption(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::OnHeader);
  SetOption(easy, CURLOPT_HEADERDATA, response.get());
  SetOption(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::OnBody);
  SetOption(easy, CURLOPT_WRITEDATA, response.get());
  std::string range;
  if (range_from) {
    // An open range: 500 gives "500-", which skips the first 500 bytes and asks for the rest.
    range = fmt::format("{}-", *range_from);
    SetOption(easy, CURLOPT_RANGE, range.c_str());
  }

  response->multi_ = AcquireMulti();
  if (CURLMcode mc = curl_multi_add_handle(Multi(response->multi_), easy); mc != CURLM_OK) {
    ReleaseMulti(response->multi_);
    // Cleared because the handle is back in the pool; the destructor would otherwise release it
    // twice.
    response->multi_ = nullptr;
    throw Core::InvalidOperationException(fmt::format("libcurl: {}", curl_multi_strerror(mc)));
  }
  response->token_ = token;
  // Runs on the thread that requests the stop, where curl_multi_wakeup is the one multi call
  // libcurl permits. A wakeup sent before the poll begins makes that poll return at once, so a
  // stop between check and wait is not lost.
  response->on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      token, std::function<void()>([multi = response->multi_] { curl_multi_wakeup(Multi(multi)); }));

  while (true) {
    response->Perform();
    // Tested before done_, since a short response can finish within the same Perform. An error
    // after the headers is left for Read to report.
    if (response->headers_done_) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      // libcurl reports -1 when no length was declared, which leaves content_length_ empty; a
      // declared 0 is kept.
      curl_off_t length = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      response->status_ = static_cast<int>(status);
      if (length >= 0) response->content_length_ = static_cast<std::int64_t>(length);
      return response;
    }
    if (response->done_) response->ThrowTransferError(false);
    Core::ThrowIfStopRequested(token);
    if (Clock::now() >= headers_deadline) throw Core::TimeoutException("No response headers before the deadline: " + url);
    response->Poll(headers_deadline);
  }
}

HttpResponse::HttpResponse(HttpClient& client, std::string url)
    : client_(client), url_(std::move(url)), error_buffer_(CURL_ERROR_SIZE + 1, '\0') {}

HttpResponse::~HttpResponse() {
  // Destroying the callback waits for one running on another thread, so no wakeup can hit the
  // multi handle after it is pooled or freed. The easy handle must then leave the multi before
  // either is given up.
  on_stop_.reset();
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(Multi(multi_), Easy(easy_));
  if (easy_ != nullptr) curl_easy_cleanup(Easy(easy_));
  if (multi_ != nullptr) client_.ReleaseMulti(multi_);
}

void HttpResponse::EnsureSuccessStatus() const {
  if (!IsSuccessStatus())
    throw Core::HttpRequestException(fmt::format(fmt::runtime(HttpStatusErrorMessage), status_, url_), status_);
}

std::size_t HttpResponse::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& r = *static_cast<HttpResponse*>(self);
  const std::size_t n = size * count;
  if (r.headers_done_) return n;  // trailers
  std::string_view line(data, n);
  // A status line opens a new block, so what the previous block left is reset. "HTTP/1.1 302
  // Found" yields 302 from the digits after the first space.
  if (line.starts_with("HTTP/")) {
    r.block_status_ = 0;
    r.block_has_location_ = false;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        r.block_status_ = r.block_status_ * 10 + (line[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    // The end of one header block. Interim (1xx) answers and redirects that
    // libcurl follows are not the response the caller waits for.
    const bool interim = r.block_status_ >= 100 && r.block_status_ <= 199;
    // A 302 with a Location is skipped and the next block awaited; a 304 without one is final.
    // When the redirect limit is hit, headers_done_ stays false and Send throws the transfer's
    // error.
    const bool followed = r.block_status_ >= 300 && r.block_status_ <= 399 && r.block_has_location_;
    if (!interim && !followed) r.headers_done_ = true;
  } else if (StartsWithIgnoringCase(line, "location:")) {
    r.block_has_location_ = true;
  }
  return n;
}

std::size_t HttpResponse::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<HttpResponse*>(self)->Accept(data, size * count);
}

// Takes one delivery: straight into the reader's buffer as far as it has room,
// the rest staged. While staged bytes wait, further deliveries pause the
// transfer, so the socket is read only as fast as the caller consumes.
std::size_t HttpResponse::Accept(const char* data, std::size_t size) {
  // On a pause libcurl keeps this block and delivers it again later, so it is neither copied nor
  // counted here.
  if (staged_offset_ < staged_.size()) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  staged_.clear();
  staged_offset_ = 0;
  std::size_t taken = 0;
  if (target_ != nullptr) {
    taken = std::min(size, target_size_ - target_filled_);
    std::memcpy(target_ + target_filled_, data, taken);
    target_filled_ += taken;
  }
  // With 10000 bytes of room, a delivery of 16384 fills the buffer and stages 6384. Without a
  // reader, as during Send, all of it is staged.
  if (taken < size) staged_.assign(data + taken, data + size);
  client_.body_bytes_accepted_.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  return size;
}

// Staged 6384 bytes and a 4096-byte buffer: one read takes 4096, the next the remaining 2288. If
// room is left afterwards, the stage is empty, which Read relies on before unpausing.
std::size_t HttpResponse::DrainStaged() {
  const std::size_t n = std::min(staged_.size() - staged_offset_, target_size_ - target_filled_);
  if (n > 0) {
    std::memcpy(target_ + target_filled_, staged_.data() + staged_offset_, n);
    staged_offset_ += n;
    target_filled_ += n;
  }
  return n;
}

// Does what can be done without waiting; the header and body callbacks run inside this call.
// Completion is recorded in done_ and result_ for the caller to judge.
void HttpResponse::Perform() {
  int running = 0;
  CURLMcode mc = curl_multi_perform(Multi(multi_), &running);
  if (mc != CURLM_OK) throw Core::IOException(fmt::format("libcurl: {} ({})", curl_multi_strerror(mc), url_));
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(Multi(multi_), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == Easy(easy_)) {
      done_ = true;
      result_ = static_cast<int>(message->data.result);
    }
  }
}

void HttpResponse::Poll(Clock::time_point deadline) {
  // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on zero. A passed deadline gives
  // 0, and 5 s left gives 1000 ms, after which the caller's loop checks again.
  auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  int timeout = static_cast<int>(std::clamp<long long>(remaining, 0, MaxPollMs));
  CURLMcode mc = curl_multi_poll(Multi(multi_), nullptr, 0, timeout, nullptr);
  if (mc != CURLM_OK) throw Core::IOException(fmt::format("libcurl: {} ({})", curl_multi_strerror(mc), url_));
}

void HttpResponse::ThrowTransferError(bool in_body) const {
  const auto code = static_cast<CURLcode>(result_);
  std::string message = fmt::format("{} ({})", curl_easy_strerror(code), url_);
  if (error_buffer_[0] != '\0') message += fmt::format(": {}", error_buffer_.data());
  if (code == CURLE_OPERATION_TIMEDOUT) throw Core::TimeoutException(message);
  // The transfer ended without error yet gave no final header block. Read calls this for failures
  // alone, so the case arises from Send.
  if (code == CURLE_OK) throw Core::HttpRequestException("No response received (" + url_ + ")", 0);
  if (in_body) throw Core::IOException(message);
  throw Core::HttpRequestException(message, 0);
}

std::size_t HttpResponse::Read(std::span<std::byte> buffer, Clock::time_point deadline) {
  Core::ThrowIfStopRequested(token_);
  // Looks the same as the end of the body, so callers must pass a non-empty buffer.
  if (buffer.empty()) return 0;
  target_ = buffer.data();
  target_size_ = buffer.size();
  target_filled_ = 0;
  struct Release {
    HttpResponse& r;
    // Runs on exceptions too, so target_ does not outlast the call that lent the buffer.
    ~Release() { r.target_ = nullptr; }
  } release{*this};

  // Staged bytes precede whatever libcurl still holds, so they go first to keep the body in order.
  DrainStaged();
  while (true) {
    const bool room = target_filled_ < target_size_;
    if (room && paused_) {
      // Cleared before the call because Accept may run inside it and set the flag again.
      paused_ = false;
      // Hands over what libcurl held back, possibly at once through Accept.
      if (CURLcode code = curl_easy_pause(Easy(easy_), CURLPAUSE_CONT); code != CURLE_OK) {
        done_ = true;
        result_ = static_cast<int>(code);
      }
    }
    if (room && !done_) Perform();
    // Bytes win over an error or end seen in the same pass; done_ and result_ persist, so the next
    // Read reports it.
    if (target_filled_ > 0) return target_filled_;
    if (done_) {
      if (result_ != CURLE_OK) ThrowTransferError(true);
      return 0;
    }
    Core::ThrowIfStopRequested(token_);
    if (Clock::now() >= deadline) throw Core::TimeoutException("No body data before the deadline: " + url_);
    Poll(deadline);
  }
}

}  // namespace TolvarExpress::Content
