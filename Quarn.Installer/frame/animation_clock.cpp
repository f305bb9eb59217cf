#include "Quarn.Installer/frame/animation_clock.hpp"

#include <QCoreApplication>
#include <algorithm>

namespace Quarn {

SteppedAnimationClock::SteppedAnimationClock() { install(); }

SteppedAnimationClock::~SteppedAnimationClock() { uninstall(); }

// Qt reads a driver's time relative to the driver's last start.
qint64 SteppedAnimationClock::elapsed() const { return now_ - started_at_; }

void SteppedAnimationClock::start() {
  started_at_ = now_;
  QAnimationDriver::start();
}

namespace {

// Qt starts an animation in two queued hops (the animation registers with its
// timer, the timer then starts the driver); deliver both before the next step
// so an animation started before Advance moves on its first step.
void DeliverPostedEvents() {
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

}  // namespace

void SteppedAnimationClock::Advance(qint64 ms) {
  while (ms > 0) {
    const qint64 step = std::min(ms, StepMs);
    Step(step);
    ms -= step;
  }
  DeliverPostedEvents();
}

void SteppedAnimationClock::Step(qint64 ms) {
  DeliverPostedEvents();
  now_ += ms;
  if (isRunning()) advanceAnimation();
}

}  // namespace Quarn
