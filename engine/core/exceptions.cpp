/*
 * Turns errno values and std::system_error into the engine's exception kinds. Both routes meet in
 * Map, so a generic or system error number gives the same type whichever way it arrives; only the
 * message differs, composed by Describe for errno and taken from what() otherwise. Errors are
 * built as exception_ptr first, so MakeErrnoError can hand one over without throwing, while the
 * Throw functions rethrow it.
 */
#include "engine/core/exceptions.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace TolvarExpress::Core {
namespace {

std::string Describe(int error_number, std::string_view operation, const std::filesystem::path& path) {
  std::string reason = std::generic_category().message(error_number);
  if (path.empty()) return fmt::format("{}: {}", operation, reason);
  return fmt::format("{} '{}': {}", operation, path.string(), reason);
}

template <class E>
std::exception_ptr Make(std::string message) {
  return std::make_exception_ptr(E(std::move(message)));
}

std::exception_ptr Map(int error_number, std::string message) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return Make<FileNotFoundException>(std::move(message));
    case EACCES:
    case EPERM:
      return Make<UnauthorizedAccessException>(std::move(message));
    // Numbers outside both groups, such as ENOSPC or EEXIST, stay plain IOException.
    default:
      return Make<IOException>(std::move(message));
  }
}

}  // namespace

std::exception_ptr MakeErrnoError(int error_number, std::string_view operation,
                                  const std::filesystem::path& path) {
  return Map(error_number, Describe(error_number, operation, path));
}

void ThrowErrno(int error_number, std::string_view operation, const std::filesystem::path& path) {
  std::rethrow_exception(MakeErrnoError(error_number, operation, path));
}

void ThrowLastErrno(std::string_view operation, const std::filesystem::path& path) {
  ThrowErrno(errno, operation, path);
}

void ThrowSystemError(const std::system_error& error) {
  const std::error_code& code = error.code();
  int value = code.value();
  // Other categories number their errors independently, so a value equal to ENOENT there need not
  // mean a missing file; it bypasses Map.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    std::rethrow_exception(Make<IOException>(error.what()));
  }
  std::rethrow_exception(Map(value, error.what()));
}

void ThrowIfStopRequested(const std::stop_token& token) {
  if (token.stop_requested()) throw OperationCanceledException("The operation was canceled.");
}

}  // namespace TolvarExpress::Core
