#pragma once
// The engine's own failures: refusals and inconsistencies that callers must be
// able to tell apart from ordinary platform errors (Core::IOException etc.).
// Every message text of the family is fixed here and nowhere else.

#include <exception>
#include <string>
#include <string_view>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Abstractions {

// Message pieces. The three hash-mismatch pieces are 37 characters together;
// NotFoundSuffix closes both the content-not-found and the unsafe-path message.
inline constexpr std::string_view HashMismatchText1 = "Hash mismatch on ";
inline constexpr std::string_view HashMismatchText2 = ": expected ";
inline constexpr std::string_view HashMismatchText3 = ", actual ";
inline constexpr std::string_view ContentNotFoundPrefix = "Content not found: '";
inline constexpr std::string_view NotFoundSuffix = "'";
inline constexpr std::string_view SignatureFailedPrefix = "Signature verification failed: ";
inline constexpr std::string_view UnsafePathPrefix = "Unsafe relative path: '";

static_assert(HashMismatchText1.size() + HashMismatchText2.size() + HashMismatchText3.size() == 37);

class TolvarException : public Core::Exception {
 public:
  explicit TolvarException(std::string message, std::exception_ptr inner = nullptr)
      : Core::Exception(std::move(message), std::move(inner)) {}
};

// Content whose SHA-256 differs from the one a manifest or caller expected.
class HashMismatchException : public TolvarException {
 public:
  HashMismatchException(std::string key, std::string expected, std::string actual);
  const std::string& Key() const noexcept { return key_; }
  const std::string& Expected() const noexcept { return expected_; }
  const std::string& Actual() const noexcept { return actual_; }

 private:
  std::string key_;
  std::string expected_;
  std::string actual_;
};

// A key that a content source does not hold (or that no source could deliver;
// the last source's error is then the inner error).
class ContentNotFoundException : public TolvarException {
 public:
  explicit ContentNotFoundException(std::string key, std::exception_ptr inner = nullptr);
  const std::string& Key() const noexcept { return key_; }

 private:
  std::string key_;
};

class SignatureVerificationException : public TolvarException {
 public:
  explicit SignatureVerificationException(std::string_view detail);
};

// A relative path from outside input that could name something outside its root.
class UnsafePathException : public TolvarException {
 public:
  explicit UnsafePathException(std::string_view path);
};

}  // namespace TolvarExpress::Abstractions
