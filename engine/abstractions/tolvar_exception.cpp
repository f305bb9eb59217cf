#include "engine/abstractions/tolvar_exception.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace TolvarExpress::Abstractions {
namespace {

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  size_t size = 0;
  for (auto p : parts) size += p.size();
  out.reserve(size);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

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

ContentTooLargeException::ContentTooLargeException(std::string key, std::int64_t limit, std::string expected)
    : HashMismatchException(fmt::format(fmt::runtime(ContentTooLargeMessage), key, limit), key, std::move(expected),
                            std::string(ContentTooLargeActual)),
      limit_(limit) {}

ContentNotFoundException::ContentNotFoundException(std::string key, std::exception_ptr inner)
    : TolvarException(Concat({ContentNotFoundPrefix, key, NotFoundSuffix}), std::move(inner)),
      key_(std::move(key)) {}

SignatureVerificationException::SignatureVerificationException(std::string_view detail)
    : TolvarException(Concat({SignatureFailedPrefix, detail})) {}

UnsafePathException::UnsafePathException(std::string_view path)
    : TolvarException(Concat({UnsafePathPrefix, path, NotFoundSuffix})) {}

UnsafePathException::UnsafePathException(std::string_view path, std::string_view other)
    : TolvarException(Concat({UnsafePathPrefix, path, UnsafePathCollisionText, other, NotFoundSuffix})) {}

}  // namespace TolvarExpress::Abstractions
