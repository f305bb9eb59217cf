/*
 * Hands out one shared SystemClock, created on first use by whichever thread comes first.
 */
#include "engine/abstractions/clock.hpp"

namespace TolvarExpress::Abstractions {

const std::shared_ptr<IClock>& SystemClock::Instance() {
  static const std::shared_ptr<IClock> instance = std::make_shared<SystemClock>();
  return instance;
}

}  // namespace TolvarExpress::Abstractions
