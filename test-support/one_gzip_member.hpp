#pragma once
// What a reader that takes a gzip payload for exactly one member makes of it:
// zlib with a gzip window, inflating until the stream ends, never reset for
// a member that might follow.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace TolvarTest {

struct OneGzipMember {
  std::vector<std::byte> Plaintext;
  // Empty when the member ended exactly at the payload's end; otherwise
  // what the reader met instead.
  std::string Problem;
};

// plaintext_size: how much output to make room for (one byte more is
// offered, so a longer plaintext shows).
OneGzipMember InflateOneGzipMember(std::span<const std::byte> payload, std::size_t plaintext_size);

}  // namespace TolvarTest
