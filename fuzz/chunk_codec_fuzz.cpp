// Decodes arbitrary bytes as a stored chunk under a plaintext limit. A decode
// either fails with the engine error (unknown flag) or the invalid-data error,
// or yields at most the limit; and every input, taken as a plaintext, comes
// back unchanged from Encode then Decode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/chunking/chunk_codec.hpp"
#include "engine/core/exceptions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using TolvarExpress::Chunking::ChunkCodec;
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  constexpr std::size_t kLimit = 1 << 20;
  try {
    if (ChunkCodec::Decode(input, kLimit).size() > kLimit) std::abort();
  } catch (const TolvarExpress::Abstractions::TolvarException&) {
  } catch (const TolvarExpress::Core::InvalidDataException&) {
  }
  auto stored = ChunkCodec::Encode(input);
  if (stored.size() > size + 1) std::abort();
  auto back = ChunkCodec::Decode(stored, size);
  if (back.size() != size || !std::equal(back.begin(), back.end(), input.begin())) std::abort();
  return 0;
}
