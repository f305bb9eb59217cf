#pragma once
// SHA-256 of a transfer computed on a thread of its own, so that hashing
// overlaps receiving and writing instead of adding to them. The caller fills
// blocks (transfer buffers rented from the shared pool, a few in flight) and
// submits them in order; the hasher thread feeds them to SHA-256 and hands
// them back. The bytes are hashed from memory as they arrive: nothing is read
// back from disk.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/content/transfer_buffer.hpp"
#include "engine/crypto/sha256_hasher.hpp"

namespace TolvarExpress::Content {

class BackgroundHasher {
 public:
  // Blocks in flight at most; Acquire waits while all are queued.
  static constexpr std::size_t Depth = 16;

  BackgroundHasher();
  // Stops the thread; blocks still queued are dropped.
  ~BackgroundHasher();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // Feeds the file's first length bytes on the calling thread (a resumed
  // transfer's prefix); only before the first Submit.
  void UpdateFromFile(const std::filesystem::path& path, std::uint64_t length, std::stop_token token);

  // A block to fill; the same one again until it is submitted.
  std::span<std::byte> Acquire();
  // Queues the first length bytes of the acquired block. The caller may go on
  // reading the block (to write it) until its next Acquire.
  void Submit(std::size_t length);

  // Waits for the queued blocks; the lower-case hex digest. A failure of the
  // hash thread is raised here.
  std::string FinishHex();

 private:
  void Run(std::stop_token stop);

  Crypto::IncrementalSha256 hash_;
  std::vector<TransferBuffer> blocks_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::size_t> free_;
  std::deque<std::pair<std::size_t, std::size_t>> queued_;  // block, length
  bool busy_ = false;
  // Who sleeps on changed_: wake-ups (system calls) are made only for them.
  bool worker_waiting_ = false;
  bool caller_waiting_ = false;
  std::optional<std::size_t> acquired_;
  std::exception_ptr error_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace TolvarExpress::Content
