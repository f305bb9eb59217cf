#pragma once
// The engine's own failures: refusals and inconsistencies that callers must be
// able to tell apart from ordinary platform errors (Core::IOException etc.).
// Every message text of the family is fixed here and nowhere else.

#include <cstdint>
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
// Between the two paths of the unsafe-path error about two paths that cannot
// both be installed (one installed path, or a file and a path under it).
inline constexpr std::string_view UnsafePathCollisionText = "' collides with '";
// The error of an object longer than the byte limit its reader set; values:
// the key, the limit.
inline constexpr std::string_view ContentTooLargeMessage = "The object '{}' is larger than the limit of {} bytes";
// The "actual" of that error: no hash was taken of a body that ran past the limit.
inline constexpr std::string_view ContentTooLargeActual = "(larger than the limit)";
// The error of a key that no source delivered when the last source asked
// failed otherwise than by not holding it; values: the key, the kind of that
// failure (FailureKindText), its message.
inline constexpr std::string_view ContentUnavailableMessage =
    "No content source delivered '{}'; the last one failed with {}: {}";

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

 protected:
  HashMismatchException(std::string message, std::string key, std::string expected, std::string actual);

 private:
  std::string key_;
  std::string expected_;
  std::string actual_;
};

// An object longer than the byte limit its reader set. Such a body cannot be
// the object the reader expects, so it is a hash mismatch (failed over and
// retried like one); the source raises it as soon as it knows, before it holds
// or writes more than the limit and one byte. expected is the hash the reader
// expected, empty when it gave none.
class ContentTooLargeException : public HashMismatchException {
 public:
  ContentTooLargeException(std::string key, std::int64_t limit, std::string expected = {});
  std::int64_t Limit() const noexcept { return limit_; }

 private:
  std::int64_t limit_;
};

// A key that a content source does not hold (or that no source could deliver;
// the last source's error is then the inner error).
class ContentNotFoundException : public TolvarException {
 public:
  explicit ContentNotFoundException(std::string key, std::exception_ptr inner = nullptr);
  const std::string& Key() const noexcept { return key_; }

 protected:
  ContentNotFoundException(std::string message, std::string key, std::exception_ptr inner);

 private:
  std::string key_;
};

// A key that no source of a failover delivered, the last one asked having
// failed for another reason than not holding the key (a hash mismatch, a
// time-out, a broken body, a failure status...). It is a not-found error to
// whoever only asks whether the content came, while its message names the
// real cause: that last failure's kind and text. The failure is the inner
// error.
class ContentUnavailableException : public ContentNotFoundException {
 public:
  ContentUnavailableException(std::string key, std::exception_ptr last_failure);
};

// A few words for the kind of an error, as a message names it: "a hash
// mismatch", "a time-out", "an I/O error", ...
std::string FailureKindText(const std::exception_ptr& error);

class SignatureVerificationException : public TolvarException {
 public:
  explicit SignatureVerificationException(std::string_view detail);
};

// A relative path from outside input that could name something outside its root.
class UnsafePathException : public TolvarException {
 public:
  explicit UnsafePathException(std::string_view path);
  // Two paths that cannot both be installed: path collides with other.
  UnsafePathException(std::string_view path, std::string_view other);
};

}  // namespace TolvarExpress::Abstractions
