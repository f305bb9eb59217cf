#pragma once
// Content-defined chunking of a stream that arrives in pieces: the same spans
// and hashes that Chunker::Split gives for all the pieces laid end to end, but
// holding only the bytes of the chunk being searched (after Reserve, at most
// the larger of the maximum and minimum chunk lengths plus the piece written).
// A boundary depends only on the bytes from its chunk's start up to the
// maximum length, so a chunk is cut as soon as that much has arrived.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/chunking/chunker.hpp"

namespace TolvarExpress::Chunking {

class ChunkStream {
 public:
  // Receives each chunk in order: its span (Offset counted from the stream's
  // first byte) and its bytes, valid during the call only.
  using Emit = std::function<void(const ChunkSpan& span, std::span<const std::byte> bytes)>;

  // Default options when none are given.
  ChunkStream(const std::optional<ChunkerOptions>& options, Emit emit);

  // Appends data; emits every chunk whose end no later byte can move.
  void Write(std::span<const std::byte> data);
  // Makes room once for writes of up to largest_write bytes, so the buffer
  // never grows by doubling past what it needs.
  void Reserve(std::size_t largest_write);
  // Emits the remaining chunks. Nothing may be written afterwards but after
  // Restart.
  void Finish();
  // Starts a new stream at offset 0, keeping the room made so far.
  void Restart();

  // Bytes written so far.
  std::int64_t Position() const noexcept { return base_ + static_cast<std::int64_t>(buffer_.size()); }

 private:
  void Cut(std::int64_t keep_at_least);
  void Compact();

  ChunkerOptions options_;
  Emit emit_;
  std::vector<std::byte> buffer_;
  std::int64_t base_ = 0;    // stream offset of buffer_[0]
  std::size_t start_ = 0;    // where the next chunk begins in buffer_
  std::int64_t settled_ = 0; // bytes after a chunk's start that settle its end
};

}  // namespace TolvarExpress::Chunking
