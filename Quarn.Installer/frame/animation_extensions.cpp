/*
 * Runs tweens and endless loops on Qt Quick elements and reports their end through futures. The
 * tweens and loops go through Commit, which keeps at most one running animation per element and
 * handle in a registry that is a child of the element. Starting a second one under the same handle
 * stops the first, whose future then completes with true as if it had run out. Tweens start from
 * the element's present value, so a replacement carries on where the stopped one left off. Delay
 * stands apart: it belongs to the application and has no handle.
 */
#include "Quarn.Installer/frame/animation_extensions.hpp"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QPromise>
#include <QQuickItem>
#include <QVariantAnimation>
#include <cmath>
#include <limits>
#include <memory>

#include "Quarn.Installer/frame/element_transform.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn {

// The curves are built on first use and live until the program ends, so callers may keep the
// reference, as the callback of StartBreathe does.
const QEasingCurve& PageEasing() {
  static const QEasingCurve curve(QEasingCurve::OutCubic);
  return curve;
}
const QEasingCurve& SizeTweenEasing() {
  static const QEasingCurve curve(QEasingCurve::InOutCubic);
  return curve;
}
const QEasingCurve& BreatheEasing() {
  static const QEasingCurve curve(QEasingCurve::InOutSine);
  return curve;
}
const QEasingCurve& SweepEasing() {
  static const QEasingCurve curve(QEasingCurve::InOutQuad);
  return curve;
}

namespace {

using TolvarExpress::Core::ArgumentException;

// Completes the tween's operation exactly once, with true; also when the
// animation is destroyed with its element before it ran out.
class Completion {
 public:
  Completion() { promise_.start(); }
  ~Completion() { Finish(); }
  QFuture<bool> Future() { return promise_.future(); }
  // Reached from the stop handler and again from the destructor; done_ turns the second call into
  // nothing. The result is added before finish(), because a finished promise takes no more
  // results.
  void Finish() {
    if (done_) return;
    done_ = true;
    promise_.addResult(true);
    promise_.finish();
  }

 private:
  QPromise<bool> promise_;
  bool done_ = false;
};

// The running animations of one element by handle; a child of the element, so
// it and its animations end with it.
class AnimationRegistry final : public QObject {
 public:
  explicit AnimationRegistry(QQuickItem* element) : QObject(element) { setObjectName(Name()); }
  static QString Name() { return QStringLiteral("quarn-animation-registry"); }

  // Looks at direct children only, since a nested item has a registry of its own that must not be
  // mistaken for this one. The object name is the key, so no other direct child may use it.
  static AnimationRegistry* Of(QQuickItem* element, bool create) {
    auto* registry = element->findChild<AnimationRegistry*>(Name(), Qt::FindDirectChildrenOnly);
    if (!registry && create) registry = new AnimationRegistry(element);
    return registry;
  }

  // Null for an unknown handle and also for an animation deleted meanwhile, because the QPointer
  // clears itself.
  QVariantAnimation* Running(const QString& handle) const {
    auto it = running_.find(handle);
    return it == running_.end() ? nullptr : it->data();
  }
  void Put(const QString& handle, QVariantAnimation* animation) { running_.insert(handle, animation); }
  // Removes the entry only while it still belongs to this animation, so a late stop of a replaced
  // one cannot drop its successor.
  void Remove(const QString& handle, QVariantAnimation* animation) {
    auto it = running_.find(handle);
    if (it != running_.end() && it->data() == animation) running_.erase(it);
  }

 private:
  QHash<QString, QPointer<QVariantAnimation>> running_;
};

QQuickItem* Require(QQuickItem* element) {
  if (!element) throw ArgumentException("An animation needs an element");
  return element;
}

// Passes the length along because a string_view need not end in a null character.
QString HandleText(std::string_view handle) {
  return QString::fromUtf8(handle.data(), static_cast<qsizetype>(handle.size()));
}

// Does not clamp t: an easing curve that overshoots 1 carries the value past b.
double Lerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

// Raises ArgumentException for a null element. The future gives true for an interrupted tween too,
// so it cannot tell a caller whether the target was reached. With a loop count of -1 it completes
// only when the animation is stopped or destroyed.
QFuture<bool> AnimationExtensions::Commit(QQuickItem* element, std::string_view handle, double from, double to,
                                          std::uint32_t duration_ms, const QEasingCurve& easing, Step step,
                                          int loop_count) {
  Require(element);
  const QString name = HandleText(handle);
  auto* registry = AnimationRegistry::Of(element, true);
  // stop() runs the old animation's handler before it returns, so the old entry is gone and the
  // old future complete before the new tween is set up.
  if (auto* running = registry->Running(name)) running->stop();

  // Shared with the stop handler. If the animation is destroyed, the handler's reference goes with
  // it and the destructor of Completion still completes the future.
  auto completion = std::make_shared<Completion>();
  auto future = completion->Future();
  auto* animation = new QVariantAnimation(element);
  animation->setStartValue(from);
  animation->setEndValue(to);
  animation->setDuration(static_cast<int>(duration_ms));
  animation->setEasingCurve(easing);
  animation->setLoopCount(loop_count);
  QObject::connect(animation, &QVariantAnimation::valueChanged, animation,
                   [step = std::move(step)](const QVariant& value) { step(value.toDouble()); });
  // Stopped covers both ends: run out and interrupted (stop, replacement).
  QObject::connect(animation, &QAbstractAnimation::stateChanged, animation,
                   [animation, completion, name, registry = QPointer(registry)](QAbstractAnimation::State now,
                                                                                QAbstractAnimation::State) {
                     if (now != QAbstractAnimation::Stopped) return;
                     // The registry may already be gone when the element is being torn down. The
                     // entry is removed before the future completes, so a continuation that asks
                     // IsRunning finds the handle free.
                     if (registry) registry->Remove(name, animation);
                     completion->Finish();
                     // Deleted later because this runs inside the animation's own signal.
                     animation->deleteLater();
                   });
  // Registered before the start, since a tween of zero duration ends inside start() and its
  // handler must find the entry to remove.
  registry->Put(name, animation);
  animation->start();
  return future;
}

QFuture<bool> AnimationExtensions::WidthTo(QQuickItem* element, double target, std::uint32_t duration_ms,
                                           std::optional<QEasingCurve> easing) {
  Require(element);
  // A negative width counts as 0: a tween from -1 to 200 starts at 0. The target is not adjusted.
  const double start = element->width() < 0 ? 0.0 : element->width();
  return Commit(element, WidthTweenHandle, start, target, duration_ms, easing.value_or(SizeTweenEasing()),
                [e = QPointer(element)](double v) { e->setWidth(v); });
}

QFuture<bool> AnimationExtensions::HeightTo(QQuickItem* element, double target, std::uint32_t duration_ms,
                                            std::optional<QEasingCurve> easing) {
  Require(element);
  const double start = element->height() < 0 ? 0.0 : element->height();
  return Commit(element, HeightTweenHandle, start, target, duration_ms, easing.value_or(SizeTweenEasing()),
                [e = QPointer(element)](double v) { e->setHeight(v); });
}

QFuture<bool> AnimationExtensions::ScaleXTween(QQuickItem* element, double target, std::uint32_t duration_ms,
                                               std::optional<QEasingCurve> easing) {
  auto* transform = ElementTransform::Of(Require(element));
  return Commit(element, ScaleXTweenHandle, transform->ScaleX(), target, duration_ms,
                easing.value_or(PageEasing()), [transform](double v) { transform->SetScaleX(v); });
}

// Runs s0 to s1 and back within one period. With s0 = 1.0 and s1 = 1.1, t = 0.25 gives k = 0.5 and
// a scale of 1.05, and so does t = 0.75 on the way down. The cycle ends at s0, where the next one
// begins, so the loop has no jump.
void AnimationExtensions::StartBreathe(QQuickItem* element, double s0, double s1, double o0, double o1,
                                       std::uint32_t period_ms, std::string_view handle) {
  auto* transform = ElementTransform::Of(Require(element));
  // With equal opacities the loop never writes the opacity, which leaves it free for a fade
  // running alongside.
  const bool fades = std::abs(o0 - o1) > std::numeric_limits<double>::denorm_min();
  const QEasingCurve& ease = BreatheEasing();
  // One linear cycle of 0..1; each half eased on its own.
  Commit(
      element, handle, 0.0, 1.0, period_ms, QEasingCurve(QEasingCurve::Linear),
      [transform, e = QPointer(element), s0, s1, o0, o1, fades, &ease](double t) {
        const bool rising = t < 0.5;
        const double k = ease.valueForProgress(rising ? t * 2.0 : (t - 0.5) * 2.0);
        transform->SetScale(rising ? Lerp(s0, s1, k) : Lerp(s1, s0, k));
        if (fades && e) e->setOpacity(rising ? Lerp(o0, o1, k) : Lerp(o1, o0, k));
      },
      -1);
}

void AnimationExtensions::StartSweep(QQuickItem* element, double from, double to, std::uint32_t period_ms,
                                     std::string_view handle) {
  auto* transform = ElementTransform::Of(Require(element));
  // Places the element at the start at once instead of at the first tick. Each cycle then jumps
  // from `to` back to `from`.
  transform->SetTranslationX(from);
  Commit(element, handle, from, to, period_ms, SweepEasing(),
         [transform](double v) { transform->SetTranslationX(v); }, -1);
}

// Ends whatever runs under the handle, loop or tween, and leaves the element at the value it had
// reached; a caller that wants the resting state must set it. Does nothing when the handle is not
// running.
void AnimationExtensions::StopLoop(QQuickItem* element, std::string_view handle) {
  auto* registry = AnimationRegistry::Of(Require(element), false);
  if (!registry) return;
  if (auto* running = registry->Running(HandleText(handle))) running->stop();
}

bool AnimationExtensions::IsRunning(QQuickItem* element, std::string_view handle) {
  auto* registry = AnimationRegistry::Of(Require(element), false);
  return registry && registry->Running(HandleText(handle)) != nullptr;
}

QFuture<bool> AnimationExtensions::FadeTo(QQuickItem* element, double opacity, std::uint32_t duration_ms,
                                          std::optional<QEasingCurve> easing) {
  Require(element);
  return Commit(element, FadeToHandle, element->opacity(), opacity, duration_ms, easing.value_or(PageEasing()),
                [e = QPointer(element)](double v) { e->setOpacity(v); });
}

// One progress value from 0 to 1 moves both axes, so a single handle and future cover the pair.
// From x0 = 10 to x = 50, t = 0.5 gives 30.
QFuture<bool> AnimationExtensions::TranslateTo(QQuickItem* element, double x, double y, std::uint32_t duration_ms,
                                               std::optional<QEasingCurve> easing) {
  auto* transform = ElementTransform::Of(Require(element));
  const double x0 = transform->TranslationX();
  const double y0 = transform->TranslationY();
  return Commit(element, TranslateToHandle, 0.0, 1.0, duration_ms, easing.value_or(PageEasing()),
                [transform, x0, y0, x, y](double t) {
                  transform->SetTranslationX(Lerp(x0, x, t));
                  transform->SetTranslationY(Lerp(y0, y, t));
                });
}

// Writes the same scale as StartBreathe. A loop under another handle is not stopped by this and
// would keep overwriting it, so stop that loop first.
QFuture<bool> AnimationExtensions::ScaleTo(QQuickItem* element, double scale, std::uint32_t duration_ms,
                                           std::optional<QEasingCurve> easing) {
  auto* transform = ElementTransform::Of(Require(element));
  return Commit(element, ScaleToHandle, transform->Scale(), scale, duration_ms, easing.value_or(PageEasing()),
                [transform](double v) { transform->SetScale(v); });
}

// Has no handle, so StopLoop cannot end it. If the pause is destroyed before it runs out, the
// promise goes with it and the future ends cancelled.
QFuture<void> AnimationExtensions::Delay(std::uint32_t duration_ms) {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  auto future = promise->future();
  // Not a QPauseAnimation: Qt times a lone pause with a system timer of its
  // own, which an installed animation driver does not move. Owned by the
  // application, so a wait still pending when the process ends (its page
  // already gone) is torn down with it instead of being left behind.
  auto* pause = new QVariantAnimation(QCoreApplication::instance());
  pause->setStartValue(0.0);
  pause->setEndValue(1.0);
  pause->setDuration(static_cast<int>(duration_ms));
  QObject::connect(pause, &QAbstractAnimation::finished, pause, [promise, pause] {
    promise->finish();
    pause->deleteLater();
  });
  pause->start();
  return future;
}

}  // namespace Quarn
