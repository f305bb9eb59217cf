/*
 * Inflates a payload as a single gzip member and describes in Problem where zlib stopped, unless
 * that was exactly at the payload's end.
 */
#include "test-support/one_gzip_member.hpp"

#include <zlib.h>

namespace TolvarTest {

OneGzipMember InflateOneGzipMember(std::span<const std::byte> payload, std::size_t plaintext_size) {
  OneGzipMember out{std::vector<std::byte>(plaintext_size + 1), {}};
  z_stream z{};
  // 15 is a 32 KiB window; adding 16 makes zlib accept only a gzip wrapper.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {{}, "zlib could not start inflating"};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(payload.data()));
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = reinterpret_cast<Bytef*>(out.Plaintext.data());
  z.avail_out = static_cast<uInt>(out.Plaintext.size());
  // With the input used up or the output full, inflate returns Z_BUF_ERROR, so a truncated stream
  // ends the loop too.
  int rc = Z_OK;
  while (rc == Z_OK) rc = inflate(&z, Z_NO_FLUSH);
  out.Plaintext.resize(z.total_out);
  if (rc != Z_STREAM_END)
    out.Problem = "inflating stopped with zlib code " + std::to_string(rc) + " after " +
                  std::to_string(z.total_in) + " of " + std::to_string(payload.size()) + " bytes";
  else if (z.avail_in != 0)
    out.Problem = "the member ended after " + std::to_string(z.total_in) + " of " +
                  std::to_string(payload.size()) + " bytes, plaintext " + std::to_string(z.total_out) +
                  " bytes";
  inflateEnd(&z);
  return out;
}

}  // namespace TolvarTest
