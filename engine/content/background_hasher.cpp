#include "engine/content/background_hasher.hpp"

namespace TolvarExpress::Content {

BackgroundHasher::BackgroundHasher() : blocks_(Depth) {
  for (std::size_t i = 0; i < Depth; ++i) free_.push_back(i);
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

BackgroundHasher::~BackgroundHasher() {
  thread_.request_stop();
  changed_.notify_all();
  // jthread joins on destruction; the thread sees the stop at its next wait.
}

void BackgroundHasher::UpdateFromFile(const std::filesystem::path& path, std::uint64_t length,
                                      std::stop_token token) {
  hash_.UpdateFromFile(path, length, std::move(token));
}

std::span<std::byte> BackgroundHasher::Acquire() {
  std::unique_lock lock(mutex_);
  if (!acquired_) {
    caller_waiting_ = true;
    changed_.wait(lock, [&] { return !free_.empty(); });
    caller_waiting_ = false;
    acquired_ = free_.front();
    free_.pop_front();
  }
  return blocks_[*acquired_].Span();
}

void BackgroundHasher::Submit(std::size_t length) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(*acquired_, length);
    acquired_.reset();
    wake = worker_waiting_;
  }
  if (wake) changed_.notify_all();
}

std::string BackgroundHasher::FinishHex() {
  std::unique_lock lock(mutex_);
  caller_waiting_ = true;
  changed_.wait(lock, [&] { return queued_.empty() && !busy_; });
  caller_waiting_ = false;
  if (error_) std::rethrow_exception(error_);
  return hash_.FinishHex();
}

void BackgroundHasher::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    worker_waiting_ = true;
    const bool has_work = changed_.wait(lock, stop, [&] { return !queued_.empty(); });
    worker_waiting_ = false;
    if (!has_work) return;
    const auto [block, length] = queued_.front();
    queued_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      if (!error_) hash_.Update(blocks_[block].Span().first(length));
    } catch (...) {
      error_ = std::current_exception();
    }
    lock.lock();
    busy_ = false;
    free_.push_back(block);
    // A waiting caller is woken once half the blocks are free (or all work
    // is done), not for every block: it then fills several in a row.
    if (caller_waiting_ && (free_.size() >= Depth / 2 || queued_.empty())) changed_.notify_all();
  }
}

}  // namespace TolvarExpress::Content
