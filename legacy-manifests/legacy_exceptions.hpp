#pragma once
// Error kinds of the legacy update-manifest library. The library stands alone,
// so it carries its own small family: callers branch on these types (the
// configuration fetch, for one, decides on its fallback request by them).

#include <exception>
#include <string>
#include <utility>

namespace Quarn::UpdateSystem {

// Base of every error the library raises: a message and an optional inner error.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message, std::exception_ptr inner = nullptr)
      : message_(std::move(message)), inner_(std::move(inner)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  const std::exception_ptr& InnerException() const noexcept { return inner_; }

 private:
  std::string message_;
  std::exception_ptr inner_;
};

#define QUARN_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {                \
   public:                                  \
    using Base::Base;                       \
  }

QUARN_DECLARE_EXCEPTION(ArgumentException, Exception);
QUARN_DECLARE_EXCEPTION(ArgumentNullException, ArgumentException);
QUARN_DECLARE_EXCEPTION(InvalidOperationException, Exception);
QUARN_DECLARE_EXCEPTION(InvalidCastException, Exception);
// A required object was absent (a null record handed to an operation that reads it).
QUARN_DECLARE_EXCEPTION(NullReferenceException, Exception);
// Every failure to read a document: malformed text, wrong member kinds, limits.
QUARN_DECLARE_EXCEPTION(JsonException, Exception);
// A request that did not complete within its time limit.
QUARN_DECLARE_EXCEPTION(TimeoutException, Exception);

#undef QUARN_DECLARE_EXCEPTION

// A request that failed at the transport or with a non-success status.
// StatusCode is 0 when no status was received.
class HttpRequestException : public Exception {
 public:
  HttpRequestException(std::string message, int status_code, std::exception_ptr inner = nullptr)
      : Exception(std::move(message), std::move(inner)), status_code_(status_code) {}
  int StatusCode() const noexcept { return status_code_; }

 private:
  int status_code_;
};

// The response began (a status arrived) but its body ended early.
class HttpIOException : public HttpRequestException {
 public:
  using HttpRequestException::HttpRequestException;
};

}  // namespace Quarn::UpdateSystem
