#include "engine/content/transfer_buffer.hpp"

#include <mutex>
#include <vector>

namespace TolvarExpress::Content {

namespace {

// Buffers kept for reuse; more than this many at once are simply freed.
constexpr std::size_t MaxPooled = 64;

struct Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<std::byte[]>> free;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: buffers may come back during exit
  return *pool;
}

}  // namespace

TransferBuffer::TransferBuffer() {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.free.empty()) {
      data_ = std::move(pool.free.back());
      pool.free.pop_back();
      return;
    }
  }
  data_ = std::make_unique_for_overwrite<std::byte[]>(Size);
}

TransferBuffer::~TransferBuffer() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  if (pool.free.size() < MaxPooled) pool.free.push_back(std::move(data_));
}

}  // namespace TolvarExpress::Content
