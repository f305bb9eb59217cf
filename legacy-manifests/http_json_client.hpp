#pragma once
// The HTTP side of the legacy fetches: one GET whose whole body is returned.
// Only http and https are spoken, on the request and on every redirect, and an
// https request is never redirected to plain http.

#include <string>

#include "legacy-manifests/fetch_settings.hpp"

namespace Quarn::UpdateSystem::Detail {

// The body of a 2xx answer to a GET of `url`. Raises HttpRequestException for
// a transport failure, a non-success status or a redirect that is not followed
// (StatusCode 0 when no status came), or a body over settings.MaxResponseBytes;
// HttpIOException when the body ends early, TimeoutException when
// settings.RequestTimeout passes, ArgumentException for a URL the client will
// not use (a scheme other than http or https, a malformed URL).
std::string HttpGetBody(const std::string& url, const FetchSettings& settings);

}  // namespace Quarn::UpdateSystem::Detail
