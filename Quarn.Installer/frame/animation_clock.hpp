#pragma once
// The clock that drives every animation of the window. Production leaves Qt's
// own driver in place (a 16 ms tick from the system's timer); tests and the
// screenshot harness install a SteppedAnimationClock, which holds time still
// until told to move, so a test reaches an exact moment of an animation
// without sleeping.

#include <QAnimationDriver>
#include <QVariantAnimation>
#include <QtGlobal>

namespace Quarn {

class SteppedAnimationClock final : public QAnimationDriver {
 public:
  // The step of Qt's own animation timer; Advance moves in steps of this size
  // so per-step callbacks run as often as they would on screen.
  static constexpr qint64 StepMs = 16;

  // Installs itself as the animation driver of the calling (UI) thread's
  // application; the destructor puts Qt's own driver back.
  SteppedAnimationClock();
  ~SteppedAnimationClock() override;
  SteppedAnimationClock(const SteppedAnimationClock&) = delete;
  SteppedAnimationClock& operator=(const SteppedAnimationClock&) = delete;

  // Moves time forward by `ms`, in steps of StepMs (the last one shorter when
  // `ms` is not a multiple), delivering posted events before and after each
  // step: animations started by an event or a callback begin at the next step,
  // as they would on screen.
  void Advance(qint64 ms);
  // Milliseconds advanced since construction.
  qint64 Now() const { return now_; }

  qint64 elapsed() const override;
  void start() override;

 private:
  void Step(qint64 ms);

  qint64 now_ = 0;
  qint64 started_at_ = 0;
  // Keeps Qt's animation timer running for the clock's whole life. Each time
  // that timer starts afresh it takes its origin from the wall clock a moment
  // before it starts the driver, and that moment (longer on a loaded machine)
  // would be added to the first step; running once, it never starts again.
  QVariantAnimation* keep_running_ = nullptr;
};

}  // namespace Quarn
