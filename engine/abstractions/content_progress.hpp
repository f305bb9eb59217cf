#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace TolvarExpress::Abstractions {

// How far the transfer of one stored object has come. A resumed download
// counts the bytes it already had.
struct ContentProgress {
  std::int64_t BytesReceived = 0;
  std::optional<std::int64_t> TotalBytes;

  // BytesReceived / TotalBytes when the total is known and positive.
  std::optional<double> Fraction() const {
    if (!TotalBytes || *TotalBytes <= 0) return std::nullopt;
    return static_cast<double>(BytesReceived) / static_cast<double>(*TotalBytes);
  }

  friend bool operator==(const ContentProgress&, const ContentProgress&) = default;
};

// Receives progress as bytes arrive; may be called on any thread. An empty
// function means the caller wants no reports.
using ContentProgressSink = std::function<void(const ContentProgress&)>;

}  // namespace TolvarExpress::Abstractions
