/*
 * Builds the message of each exception in the family from the shared text pieces, and puts errors
 * into words. Constructors pass a finished message up to TolvarException and keep the key, hashes
 * or limit as separate fields. ContentUnavailableException depends on FailureKindText, which finds
 * an error's kind by rethrowing it.
 */
#include "engine/abstractions/tolvar_exception.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "engine/core/logger.hpp"

namespace TolvarExpress::Abstractions {
namespace {

// Adds up the sizes first, so that the appends need no further allocation.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  size_t size = 0;
  for (auto p : parts) size += p.size();
  out.reserve(size);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

// The base class is initialised before the members, so the message is built while key, expected
// and actual are still intact; only then are they moved from.
HashMismatchException::HashMismatchException(std::string key, std::string expected, std::string actual)
    : TolvarException(
          Concat({HashMismatchText1, key, HashMismatchText2, expected, HashMismatchText3, actual})),
      key_(std::move(key)),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

HashMismatchException::HashMismatchException(std::string message, std::string key, std::string expected,
                                             std::string actual)
    : TolvarException(std::move(message)),
      key_(std::move(key)),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

// The key is copied, not moved, into the base: the order in which arguments are evaluated is
// unspecified, and a move could empty it before the message is formatted.
ContentTooLargeException::ContentTooLargeException(std::string key, std::int64_t limit, std::string expected)
    : HashMismatchException(fmt::format(fmt::runtime(ContentTooLargeMessage), key, limit), key, std::move(expected),
                            std::string(ContentTooLargeActual)),
      limit_(limit) {}

ContentNotFoundException::ContentNotFoundException(std::string key, std::exception_ptr inner)
    : TolvarException(Concat({ContentNotFoundPrefix, key, NotFoundSuffix}), std::move(inner)),
      key_(std::move(key)) {}

ContentNotFoundException::ContentNotFoundException(std::string message, std::string key, std::exception_ptr inner)
    : TolvarException(std::move(message), std::move(inner)), key_(std::move(key)) {}

ContentUnavailableException::ContentUnavailableException(std::string key, std::exception_ptr last_failure)
    : ContentNotFoundException(fmt::format(fmt::runtime(ContentUnavailableMessage), key,
                                           FailureKindText(last_failure), Core::DescribeError(last_failure)),
                               key, last_failure) {}

// The first matching handler wins, so derived types must stand before their bases. With
// HashMismatchException first, an object over its limit would be reported as "a hash mismatch".
std::string FailureKindText(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const ContentTooLargeException&) {
    return "an object over its size limit";
  } catch (const HashMismatchException&) {
    return "a hash mismatch";
  } catch (const ContentUnavailableException& e) {
    // Looks through the wrapper to the failure it holds: one around a time-out gives "a time-out",
    // and nested wrappers are unwrapped one by one.
    return FailureKindText(e.InnerException());
  } catch (const ContentNotFoundException&) {
    return "content not found";
  } catch (const SignatureVerificationException&) {
    return "a signature failure";
  } catch (const Core::TimeoutException&) {
    return "a time-out";
  } catch (const Core::HttpRequestException& e) {
    // Status 503 gives "HTTP status 503"; 0 counts as having no status.
    return e.StatusCode() != 0 ? fmt::format("HTTP status {}", e.StatusCode()) : std::string("a request failure");
  } catch (const Core::IOException&) {
    return "an I/O error";
  } catch (const Core::OperationCanceledException&) {
    return "a cancellation";
  } catch (const Core::UnauthorizedAccessException&) {
    return "access denied";
  } catch (const Core::JsonException&) {
    return "malformed JSON";
  } catch (const Core::InvalidDataException&) {
    return "invalid data";
  } catch (...) {
    // Types without a handler above end here, UnsafePathException among them, as do thrown values
    // that are not exception classes.
    return "an error";
  }
}

SignatureVerificationException::SignatureVerificationException(std::string_view detail)
    : TolvarException(Concat({SignatureFailedPrefix, detail})) {}

UnsafePathException::UnsafePathException(std::string_view path)
    : TolvarException(Concat({UnsafePathPrefix, path, NotFoundSuffix})) {}

// The collision text closes the first quote and opens the second, so "a" and "a/b" give: Unsafe
// relative path: 'a' collides with 'a/b'.
UnsafePathException::UnsafePathException(std::string_view path, std::string_view other)
    : TolvarException(Concat({UnsafePathPrefix, path, UnsafePathCollisionText, other, NotFoundSuffix})) {}

}  // namespace TolvarExpress::Abstractions
