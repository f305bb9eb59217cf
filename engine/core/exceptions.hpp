#pragma once
// The platform's error kinds. Callers branch on these types, so every system
// failure the engine meets (errno values, std::system_error,
// std::filesystem::filesystem_error) is translated into one of them before it
// leaves the engine.

#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace TolvarExpress::Core {

// Base of every error the engine raises: a message and an optional inner error.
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

#define TOLVAR_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {                 \
   public:                                   \
    using Base::Base;                        \
  }

TOLVAR_DECLARE_EXCEPTION(ArgumentException, Exception);
TOLVAR_DECLARE_EXCEPTION(ArgumentOutOfRangeException, ArgumentException);
TOLVAR_DECLARE_EXCEPTION(InvalidOperationException, Exception);
TOLVAR_DECLARE_EXCEPTION(IOException, Exception);
TOLVAR_DECLARE_EXCEPTION(FileNotFoundException, IOException);
// Access denied is deliberately not an I/O error: callers treat the two apart.
TOLVAR_DECLARE_EXCEPTION(UnauthorizedAccessException, Exception);
TOLVAR_DECLARE_EXCEPTION(TimeoutException, Exception);
TOLVAR_DECLARE_EXCEPTION(JsonException, Exception);
TOLVAR_DECLARE_EXCEPTION(FormatException, Exception);
TOLVAR_DECLARE_EXCEPTION(OperationCanceledException, Exception);
TOLVAR_DECLARE_EXCEPTION(InvalidDataException, Exception);

#undef TOLVAR_DECLARE_EXCEPTION

// An HTTP answer with a failure status; StatusCode is 0 when no status was
// received (for example a transport failure reported by the client).
class HttpRequestException : public Exception {
 public:
  HttpRequestException(std::string message, int status_code, std::exception_ptr inner = nullptr)
      : Exception(std::move(message), std::move(inner)), status_code_(status_code) {}
  int StatusCode() const noexcept { return status_code_; }

 private:
  int status_code_;
};

// The one errno mapper. Message: "<operation> '<path>': <strerror>" (the path
// part is left out when empty).
std::exception_ptr MakeErrnoError(int error_number, std::string_view operation,
                                  const std::filesystem::path& path = {});
[[noreturn]] void ThrowErrno(int error_number, std::string_view operation,
                             const std::filesystem::path& path = {});
// Same as ThrowErrno(errno, ...), reading errno at the call.
[[noreturn]] void ThrowLastErrno(std::string_view operation, const std::filesystem::path& path = {});

// Translates a std::system_error (including filesystem_error) into the kinds above.
[[noreturn]] void ThrowSystemError(const std::system_error& error);

// Runs f and translates any std::system_error it throws.
template <class F>
decltype(auto) TranslateSystemErrors(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::system_error& e) {
    ThrowSystemError(e);
  }
}

// The cancellation error when a stop was requested.
void ThrowIfStopRequested(const std::stop_token& token);

}  // namespace TolvarExpress::Core
