#include "Quarn.Installer/frame/animation_clock.hpp"

#include <QCoreApplication>
#include <algorithm>

namespace Quarn {

namespace {
void DeliverPostedEvents();
}  // namespace

SteppedAnimationClock::SteppedAnimationClock() {
  install();
  keep_running_ = new QVariantAnimation();
  keep_running_->setStartValue(0.0);
  keep_running_->setEndValue(1.0);
  keep_running_->setDuration(1000);
  keep_running_->setLoopCount(-1);
  keep_running_->start();
  DeliverPostedEvents();
  // The timer's first tick carries whatever wall-clock time passed while it
  // started; take it here, before any animation of the caller runs.
  Step(0);
}

SteppedAnimationClock::~SteppedAnimationClock() {
  delete keep_running_;
  uninstall();
}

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
