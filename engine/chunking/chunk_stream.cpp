#include "engine/chunking/chunk_stream.hpp"

#include <algorithm>
#include <utility>

#include "engine/crypto/sha256_hasher.hpp"

namespace TolvarExpress::Chunking {

ChunkStream::ChunkStream(const std::optional<ChunkerOptions>& options, Emit emit)
    : options_(options ? *options : ChunkerOptions::Default()), emit_(std::move(emit)) {
  // With fewer bytes than the minimum length after a chunk's start, the rest
  // would be one last chunk; with fewer than the maximum, a later byte could
  // still hold the boundary. Past both, the cut is what the whole stream gives.
  settled_ = std::max<std::int64_t>(options_.Max(), static_cast<std::int64_t>(options_.Min()) + 1);
}

void ChunkStream::Reserve(std::size_t largest_write) {
  // Held at most: a settled stretch not yet cut, plus one write.
  buffer_.reserve(static_cast<std::size_t>(settled_) + largest_write);
}

void ChunkStream::Write(std::span<const std::byte> data) {
  if (start_ > 0 && buffer_.size() + data.size() > buffer_.capacity()) Compact();
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  Cut(settled_);
}

void ChunkStream::Finish() { Cut(1); }

void ChunkStream::Restart() {
  buffer_.clear();
  base_ = 0;
  start_ = 0;
}

void ChunkStream::Cut(std::int64_t keep_at_least) {
  const std::span<const std::byte> all(buffer_);
  while (static_cast<std::int64_t>(buffer_.size() - start_) >= keep_at_least) {
    const int length = Chunker::CutPoint(all, static_cast<std::int64_t>(start_), options_);
    const auto bytes = all.subspan(start_, static_cast<std::size_t>(length));
    emit_(ChunkSpan{base_ + static_cast<std::int64_t>(start_), length, Crypto::Sha256Hasher::HashHex(bytes)}, bytes);
    start_ += static_cast<std::size_t>(length);
  }
  // The bytes of emitted chunks are dropped once they are at least half the
  // buffer (or a write would not fit), so each byte is moved about once.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) Compact();
}

void ChunkStream::Compact() {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  base_ += static_cast<std::int64_t>(start_);
  start_ = 0;
}

}  // namespace TolvarExpress::Chunking
