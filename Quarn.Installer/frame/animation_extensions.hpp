#pragma once
// Animation helpers of the pages: awaitable one-property tweens and endless
// named loops over Qt's property animation.
//
// Every helper commits one animation on an element under a handle name; the
// pair (element, handle) identifies it, so pages reuse a handle on different
// elements without conflict. Committing under a handle that is running on the
// same element first stops the running animation, whose operation then
// completes (with true, like every tween: a finished and an interrupted tween
// both complete true). Animations advance on Qt's animation timer, a step every
// 16 ms, and follow whatever animation driver is installed (see
// SteppedAnimationClock). UI thread only.

#include <QEasingCurve>
#include <QFuture>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

class QQuickItem;

namespace Quarn {

// The four curves; one shared instance each.
const QEasingCurve& PageEasing();
const QEasingCurve& SizeTweenEasing();
const QEasingCurve& BreatheEasing();
const QEasingCurve& SweepEasing();

// Handles fixed inside the tweens.
inline constexpr std::string_view WidthTweenHandle = "width-tween";
inline constexpr std::string_view HeightTweenHandle = "height-tween";
inline constexpr std::string_view ScaleXTweenHandle = "scale-x-tween";
// The toolkit tweens the pages use beside the helpers (fade, translate, scale).
inline constexpr std::string_view FadeToHandle = "fade-to";
inline constexpr std::string_view TranslateToHandle = "translate-to";
inline constexpr std::string_view ScaleToHandle = "scale-to";
// Loop handles of the pages (one text per loop, shared by starter and stopper).
inline constexpr std::string_view GlowBreatheHandle = "glow-breathe";
inline constexpr std::string_view PulseBreatheHandle = "pulse-breathe";
inline constexpr std::string_view ErrorIconBreatheHandle = "error-icon-breathe";
inline constexpr std::string_view ProgressSweepHandle = "progress-sweep";

class AnimationExtensions {
 public:
  using Step = std::function<void(double)>;

  // Tween of the element's width (height) from its current value, clamped to 0
  // when negative, to `target`; the operation completes with true when the
  // tween ends or is stopped or replaced.
  static QFuture<bool> WidthTo(QQuickItem* element, double target, std::uint32_t duration_ms,
                               std::optional<QEasingCurve> easing = std::nullopt);
  static QFuture<bool> HeightTo(QQuickItem* element, double target, std::uint32_t duration_ms,
                                std::optional<QEasingCurve> easing = std::nullopt);
  // Tween of the horizontal scale (ElementTransform::scaleX) from its current
  // value, unclamped; PageEasing by default.
  static QFuture<bool> ScaleXTween(QQuickItem* element, double target, std::uint32_t duration_ms,
                                   std::optional<QEasingCurve> easing = std::nullopt);

  // Endless loop: the first half of each cycle takes the scale (both axes)
  // from s0 to s1 and the opacity from o0 to o1, the second half back; the
  // opacity is never written when o0 and o1 are equal. Each half eased by
  // BreatheEasing.
  static void StartBreathe(QQuickItem* element, double s0, double s1, double o0, double o1,
                           std::uint32_t period_ms, std::string_view handle);
  // Endless loop: the horizontal translation set to `from` at once, then
  // moved to `to` over each period (SweepEasing), jumping back to `from` at
  // the start of every cycle.
  static void StartSweep(QQuickItem* element, double from, double to, std::uint32_t period_ms,
                         std::string_view handle);
  // Stops the animation under `handle` on this element; its properties keep
  // the values they had. Nothing happens when none runs.
  static void StopLoop(QQuickItem* element, std::string_view handle);

  // The toolkit's own tweens, on the same registry: opacity, translation (both
  // axes in one animation) and uniform scale; PageEasing by default.
  static QFuture<bool> FadeTo(QQuickItem* element, double opacity, std::uint32_t duration_ms,
                              std::optional<QEasingCurve> easing = std::nullopt);
  static QFuture<bool> TranslateTo(QQuickItem* element, double x, double y, std::uint32_t duration_ms,
                                   std::optional<QEasingCurve> easing = std::nullopt);
  static QFuture<bool> ScaleTo(QQuickItem* element, double scale, std::uint32_t duration_ms,
                               std::optional<QEasingCurve> easing = std::nullopt);

  // A wait on the animation clock (so a stepped clock in tests also steps the
  // pages' pauses between animation steps); completes on the UI thread.
  static QFuture<void> Delay(std::uint32_t duration_ms);

  // Whether an animation runs under `handle` on the element.
  static bool IsRunning(QQuickItem* element, std::string_view handle);

  // The building block of the helpers above: `step` receives the eased value
  // from `from` to `to` on every tick; a negative loop count repeats for ever.
  static QFuture<bool> Commit(QQuickItem* element, std::string_view handle, double from, double to,
                              std::uint32_t duration_ms, const QEasingCurve& easing, Step step,
                              int loop_count = 1);
};

}  // namespace Quarn
