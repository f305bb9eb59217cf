#pragma once
// The current time, injected so that tests can fix it.

#include <chrono>
#include <memory>

namespace TolvarExpress::Abstractions {

class IClock {
 public:
  virtual ~IClock() = default;
  // The current time; system_clock time points are UTC.
  virtual std::chrono::system_clock::time_point UtcNow() const = 0;
};

class SystemClock final : public IClock {
 public:
  static const std::shared_ptr<IClock>& Instance();
  std::chrono::system_clock::time_point UtcNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace TolvarExpress::Abstractions
