/*
 * Guards for an optional byte limit: one rejects a negative limit, the other a size beyond it.
 */
#include "engine/abstractions/content_source.hpp"

#include <fmt/format.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Abstractions {

void CheckByteLimit(const ByteLimit& max_bytes) {
  if (max_bytes && *max_bytes < 0)
    throw Core::ArgumentOutOfRangeException(fmt::format("A byte limit cannot be negative (max_bytes: {})", *max_bytes));
}

// With a limit of 100, size 100 passes and 101 throws. A missing hash is reported as an empty
// string.
void EnsureWithinByteLimit(const std::string& key, std::int64_t size, const ByteLimit& max_bytes,
                           const std::optional<std::string>& expected_hash) {
  if (max_bytes && size > *max_bytes) throw ContentTooLargeException(key, *max_bytes, expected_hash.value_or(""));
}

}  // namespace TolvarExpress::Abstractions
