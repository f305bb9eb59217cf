#pragma once
// The one copy buffer of a content transfer, rented from a process-wide pool
// and handed back uncleared when the transfer ends, so a steady stream of
// downloads and copies does not allocate per call.

#include <cstddef>
#include <memory>
#include <span>

namespace TolvarExpress::Content {

class TransferBuffer {
 public:
  static constexpr std::size_t Size = 81920;

  TransferBuffer();
  ~TransferBuffer();
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;

  std::span<std::byte> Span() noexcept { return {data_.get(), Size}; }

 private:
  std::unique_ptr<std::byte[]> data_;
};

}  // namespace TolvarExpress::Content
