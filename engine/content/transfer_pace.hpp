#pragma once
// The rate floor of one response body: a body that brings fewer than a
// minimum of bytes per second over any span of the window's length is too
// slow to ever finish a large object, however regularly its bytes trickle
// in (each single read may well be within the stall limit). The pace is
// judged from the moment the body begins, so no verdict comes before one
// whole window has passed.
//
// Pure bookkeeping over time points handed in by the caller: it never reads a
// clock itself. The reader tells it how many bytes the body has brought so
// far, and asks for the moment the floor would be broken if nothing more
// arrived, which bounds its next wait.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace TolvarExpress::Content {

class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;

  // minimum_rate in bytes per second; 0 (or a window of 0) sets no floor.
  // Core::ArgumentOutOfRangeException for a negative rate or window.
  TransferPace(std::int64_t minimum_rate, std::chrono::milliseconds window, Clock::time_point body_start);

  // The body has brought total bytes (counted from its start) by now. Totals
  // and times never go back.
  void Record(std::int64_t total, Clock::time_point now);

  // The first moment at which the last window would hold fewer than the
  // floor's bytes if no byte arrived after the last Record; at or before the
  // time of that Record when the floor is broken already. None without a floor.
  std::optional<Clock::time_point> Deadline() const;

 private:
  struct Sample {
    Clock::time_point At;       // the latest moment this sample stands for
    std::int64_t Total;         // bytes of the body by then
    Clock::time_point Opened;   // when the sample was first taken
  };

  // Bytes per window, times 1000 (milliseconds against seconds, kept whole).
  std::int64_t needed_per_window_milli_;
  std::chrono::milliseconds window_;
  // Samples closer together than this are merged, so a fast body keeps a
  // few dozen samples, not one per read.
  Clock::duration granularity_;
  // Oldest first; the first one may lie before the window and gives the
  // count at the window's start.
  std::deque<Sample> samples_;
};

}  // namespace TolvarExpress::Content
