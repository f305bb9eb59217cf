#include "engine/content/transfer_pace.hpp"

#include <algorithm>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Content {

namespace {

// Samples per window at most (plus the one before it): the verdict may come
// up to one such slice late, never early.
constexpr int SlicesPerWindow = 32;
// Keeps rate times window in milliseconds within 64 bits (4 GiB a second,
// 12 days).
constexpr std::int64_t MaxRate = std::int64_t{1} << 32;
constexpr std::chrono::milliseconds MaxWindow{std::int64_t{1} << 30};

}  // namespace

TransferPace::TransferPace(std::int64_t minimum_rate, std::chrono::milliseconds window, Clock::time_point body_start)
    : window_(window) {
  if (minimum_rate < 0 || minimum_rate > MaxRate)
    throw Core::ArgumentOutOfRangeException("The minimum transfer rate is out of range (minimum_rate)");
  if (window < std::chrono::milliseconds::zero() || window > MaxWindow)
    throw Core::ArgumentOutOfRangeException("The transfer rate window is out of range (window)");
  needed_per_window_milli_ = minimum_rate * window.count();
  granularity_ = std::max<Clock::duration>(Clock::duration(1), window_ / SlicesPerWindow);
  samples_.push_back(Sample{body_start, 0, body_start});
}

void TransferPace::Record(std::int64_t total, Clock::time_point now) {
  if (needed_per_window_milli_ == 0) return;
  // The body's start stays a sample of its own: it is the count of 0 that a
  // window reaching back to the start compares with. A merged sample claims
  // its newest count for its whole slice, which can only make the body look
  // faster than it was inside that slice, never slower.
  Sample& last = samples_.back();
  if (samples_.size() > 1 && now - last.Opened < granularity_) {
    last.At = now;
    last.Total = total;
  } else {
    samples_.push_back(Sample{now, total, now});
  }
  // Only the count at the start of a window that ends now or later is ever
  // needed: the last sample at or before now - window gives it.
  const Clock::time_point window_start = now - window_;
  while (samples_.size() > 1 && samples_[1].At <= window_start) samples_.pop_front();
}

std::optional<TransferPace::Clock::time_point> TransferPace::Deadline() const {
  if (needed_per_window_milli_ == 0) return std::nullopt;
  // A window ending at t holds total - count(t - window) bytes. With no
  // more bytes, the floor breaks at the first t whose window starts at a
  // sample whose count is already above total - needed.
  const std::int64_t total_milli = samples_.back().Total * 1000;
  for (const Sample& sample : samples_)
    if (sample.Total * 1000 > total_milli - needed_per_window_milli_) return sample.At + window_;
  return samples_.back().At + window_;  // not reached: the last sample always qualifies
}

}  // namespace TolvarExpress::Content
