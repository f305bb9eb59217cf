#include "Quarn.Installer/app/page_motion.hpp"

#include <QEasingCurve>
#include <QPointer>

#include "Quarn.Installer/frame/animation_extensions.hpp"
#include "Quarn.Installer/frame/element_transform.hpp"

namespace Quarn {

namespace {

using A = AnimationExtensions;

// The continuations below take no context object: every operation here
// completes on the UI thread, where they then run at once, and each holds its
// elements by QPointer, so a page destroyed meanwhile ends its chain. (A
// context destroyed before its operation completes trips an assertion in this
// Qt version.)

// Moves `content` EntryOffset down, waits `delay_ms`, fades it in while it
// slides back over `length_ms`, then runs `after` (unless the content is gone).
void SlideIn(QQuickItem* content, std::uint32_t delay_ms, std::uint32_t length_ms,
             std::function<void()> after) {
  if (!content) return;
  QPointer<QQuickItem> root = content;
  ElementTransform::Of(content)->SetTranslationY(EntryOffset);
  A::Delay(delay_ms).then([root, length_ms, after = std::move(after)] {
    if (!root) return;
    A::FadeTo(root, 1, length_ms);
    A::TranslateTo(root, 0, 0, length_ms).then([root, after](bool) {
      if (root) after();
    });
  });
}

// Each dot's pulse, DotStaggerMs after the one before; a dot shows at full
// size and opacity until its own loop starts.
void StartDots(QList<QPointer<QQuickItem>> dots) {
  if (dots.isEmpty()) return;
  QPointer<QQuickItem> dot = dots.takeFirst();
  // A dot gone means its page is gone: the wave ends with it.
  if (!dot) return;
  A::StartBreathe(dot, SplashMotion::DotScaleStart, 1.0, SplashMotion::DotOpacityStart, 1.0,
                  SplashMotion::DotPeriodMs, PulseBreatheHandle);
  if (dots.isEmpty()) return;
  A::Delay(SplashMotion::DotStaggerMs).then([dots] { StartDots(dots); });
}

}  // namespace

void PageMotion::splashIntro(QQuickItem* root, QQuickItem* badge, const QVariantList& dots) {
  QList<QPointer<QQuickItem>> pulses;
  for (const QVariant& v : dots)
    if (auto* item = qobject_cast<QQuickItem*>(v.value<QObject*>())) pulses.append(item);
  QPointer<QQuickItem> logo = badge;
  SlideIn(root, SplashMotion::IntroDelayMs, SplashMotion::IntroMs, [logo, pulses] {
    if (logo)
      A::StartBreathe(logo, 1.0, SplashMotion::GlowPeak, 1.0, 1.0, SplashMotion::GlowPeriodMs,
                      GlowBreatheHandle);
    StartDots(pulses);
  });
}

void PageMotion::welcomeEntry(QQuickItem* root, QQuickItem* badge) {
  QPointer<QQuickItem> logo = badge;
  SlideIn(root, WelcomeMotion::EntryDelayMs, WelcomeMotion::EntryMs, [logo] {
    if (!logo) return;
    // The badge is at its normal size while the content slides in.
    ElementTransform::Of(logo)->SetScale(WelcomeMotion::BadgeDropScale);
    A::ScaleTo(logo, 1.0, WelcomeMotion::BadgeGrowMs).then([logo](bool) {
      if (logo)
        A::StartBreathe(logo, 1.0, WelcomeMotion::GlowPeak, 1.0, 1.0, WelcomeMotion::GlowPeriodMs,
                        GlowBreatheHandle);
    });
  });
}

void PageMotion::installationEntry(QQuickItem* root, QQuickItem* badge, QQuickItem* pulse_dot) {
  QPointer<QQuickItem> logo = badge;
  QPointer<QQuickItem> dot = pulse_dot;
  SlideIn(root, InstallationMotion::EntryDelayMs, InstallationMotion::EntryMs, [logo, dot] {
    if (logo) {
      A::StartBreathe(logo, 1.0, InstallationMotion::GlowPeak, 1.0, 1.0, InstallationMotion::GlowPeriodMs,
                      GlowBreatheHandle);
    }
    if (dot) {
      A::StartBreathe(dot, InstallationMotion::PulseScaleStart, 1.0, InstallationMotion::PulseOpacityStart,
                      1.0, InstallationMotion::PulsePeriodMs, PulseBreatheHandle);
    }
  });
}

void PageMotion::errorEntry(QQuickItem* card, QQuickItem* icon) {
  QPointer<QQuickItem> badge = icon;
  SlideIn(card, ErrorMotion::EntryDelayMs, ErrorMotion::EntryMs, [badge] {
    if (badge)
      A::StartBreathe(badge, 1.0, ErrorMotion::IconPeak, 1.0, 1.0, ErrorMotion::IconPeriodMs,
                      ErrorIconBreatheHandle);
  });
}

void PageMotion::startSweep(QQuickItem* sweep, double track_width) {
  if (!sweep) return;
  sweep->setOpacity(InstallationMotion::SweepOpacity);
  A::StartSweep(sweep, -sweep->width(), track_width, InstallationMotion::SweepPeriodMs, ProgressSweepHandle);
}

void PageMotion::stopSweep(QQuickItem* sweep) {
  if (!sweep) return;
  A::StopLoop(sweep, ProgressSweepHandle);
  // The toolkit's default easing for a plain fade: linear.
  A::FadeTo(sweep, 0, InstallationMotion::SweepFadeMs, QEasingCurve(QEasingCurve::Linear));
}

void PageMotion::fill(QQuickItem* fill, double target) {
  if (fill) A::ScaleXTween(fill, target, InstallationMotion::FillMs);
}

void PageMotion::welcomeHover(QQuickItem* control, bool entered) {
  if (control) A::ScaleTo(control, entered ? WelcomeMotion::HoverScale : 1.0, WelcomeMotion::HoverMs);
}

void PageMotion::errorHover(QQuickItem* control, bool entered) {
  if (control) A::ScaleTo(control, entered ? ErrorMotion::HoverScale : 1.0, ErrorMotion::HoverMs);
}

QFuture<bool> PageMotion::Press(QQuickItem* control, double scale, std::uint32_t press_ms,
                                std::uint32_t release_ms) {
  QPointer<QQuickItem> target = control;
  return A::ScaleTo(control, scale, press_ms).then([target, release_ms](bool done) {
    if (target) A::ScaleTo(target, 1.0, release_ms);
    return done;
  });
}

}  // namespace Quarn
