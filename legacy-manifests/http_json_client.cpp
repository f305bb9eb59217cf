/*
 * Fetches the body of one HTTP GET through libcurl and sorts the ways it can fail into a few
 * exception types. HttpGetBody sets libcurl up once per process, checks the scheme, and lets
 * OnBody collect the answer in a Transfer that lives on its stack. The checks after the transfer
 * run from specific causes to general ones, and their order matters because one libcurl code can
 * have several causes.
 */
#include "legacy-manifests/http_json_client.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "legacy-manifests/legacy_exceptions.hpp"

namespace Quarn::UpdateSystem::Detail {
namespace {

// A throw out of call_once leaves the flag unset, so a failed set-up is tried again on the next
// fetch instead of being remembered as done.
void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpRequestException("The HTTP client could not be initialised.", 0);
    }
  });
}

struct Transfer {
  std::string body;
  std::int64_t limit = 0;
  bool over_limit = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // A body of exactly limit bytes passes: with a limit of 10 and 8 bytes held, a chunk of 2 is
  // kept, while a chunk of 3 is dropped whole.
  if (static_cast<std::int64_t>(transfer->body.size() + length) > transfer->limit) {
    transfer->over_limit = true;
    return 0;  // aborts the transfer
  }
  transfer->body.append(data, length);
  return length;
}

bool StartsWithIgnoringCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string HttpGetBody(const std::string& url, const FetchSettings& settings) {
  EnsureCurlInitialised();
  const bool secure = StartsWithIgnoringCase(url, "https://");
  if (!secure && !StartsWithIgnoringCase(url, "http://")) {
    throw ArgumentException("Only http and https URLs can be fetched: '" + url + "'.");
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw HttpRequestException("The HTTP client could not create a request.", 0);
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.limit = settings.MaxResponseBytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 50L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.RequestTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  if (!settings.CaFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.CaFile.c_str());

  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The buffer stays empty when libcurl has nothing to add, so the general text for the result
  // code stands in.
  const std::string detail =
      error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(result));

  if (result == CURLE_OPERATION_TIMEDOUT) {
    throw TimeoutException("The request to '" + url + "' timed out after " +
                           std::to_string(settings.RequestTimeout.count()) + " ms.");
  }
  // OnBody's refusal comes back from libcurl as a write error. Tested any later, an oversized 200
  // answer would be reported as a body that ended prematurely.
  if (transfer.over_limit) {
    throw HttpRequestException(
        "The response from '" + url + "' exceeds " + std::to_string(settings.MaxResponseBytes) + " bytes.",
        static_cast<int>(status));
  }
  if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
    // With a status in hand it was a redirect that is not followed: the answer
    // stands as a failed one, as any other non-success status would.
    if (status > 0) {
      throw HttpRequestException(
          "The request to '" + url + "' was redirected to a refused location: " + detail,
          static_cast<int>(status));
    }
    throw ArgumentException("The URL '" + url + "' cannot be fetched: " + detail);
  }
  if (result != CURLE_OK) {
    // A redirect status here belongs to a hop being followed, not to the
    // answer: no final response arrived, so no body was cut short.
    const bool redirecting = status >= 300 && status <= 399;
    if (status > 0 && !redirecting) {
      throw HttpIOException("The response from '" + url + "' ended prematurely: " + detail,
                            static_cast<int>(status));
    }
    // The status is kept when the redirect limit is hit, for example 302. If a followed hop cannot
    // be reached, the 302 belongs to the earlier hop and 0 is reported.
    throw HttpRequestException("The request to '" + url + "' failed: " + detail,
                               result == CURLE_TOO_MANY_REDIRECTS ? static_cast<int>(status) : 0);
  }
  // libcurl counts a 404 as a completed transfer, so the status needs its own check.
  if (status < 200 || status > 299) {
    throw HttpRequestException(
        "The request to '" + url + "' answered with status " + std::to_string(status) + ".",
        static_cast<int>(status));
  }
  // A member of a local object is not moved on return by itself; without the move the body would
  // be copied.
  return std::move(transfer.body);
}

}  // namespace Quarn::UpdateSystem::Detail
