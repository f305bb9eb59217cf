#include "Quarn.Installer/app/page_motion.hpp"

#include <QFuture>
#include <QPointer>

#include "Quarn.Installer/frame/animation_extensions.hpp"
#include "Quarn.Installer/frame/element_transform.hpp"

namespace Quarn {

namespace {

using A = AnimationExtensions;

void StartPulses(QList<QPointer<QQuickItem>> dots) {
  if (dots.isEmpty()) return;
  QPointer<QQuickItem> dot = dots.takeFirst();
  if (dot) A::StartBreathe(dot, 0.55, 1.0, 0.3, 1.0, PageMotion::PulsePeriodMs, PulseBreatheHandle);
  if (dots.isEmpty()) return;
  A::Delay(PageMotion::PulseStaggerMs).then(dot ? static_cast<QObject*>(dot) : nullptr, [dots] { StartPulses(dots); });
}

}  // namespace

void PageMotion::intro(QQuickItem* root, QQuickItem* badge, const QVariantList& pulses) {
  if (!root) return;
  QList<QPointer<QQuickItem>> dots;
  for (const QVariant& v : pulses)
    if (auto* item = qobject_cast<QQuickItem*>(v.value<QObject*>())) dots.append(item);
  QPointer<QQuickItem> content = root;
  QPointer<QQuickItem> logo = badge;
  ElementTransform::Of(root)->SetTranslationY(IntroOffset);
  A::Delay(IntroDelayMs).then(root, [content, logo, dots] {
    if (!content) return;
    A::FadeTo(content, 1, IntroMs);
    A::TranslateTo(content, 0, 0, IntroMs).then(content, [logo, dots](bool) {
      if (logo) A::StartBreathe(logo, 1.0, 1.04, 1.0, 1.0, GlowPeriodMs, GlowBreatheHandle);
      StartPulses(dots);
    });
  });
}

void PageMotion::fadeIn(QQuickItem* item, int duration_ms) {
  if (item) A::FadeTo(item, 1, static_cast<std::uint32_t>(duration_ms));
}

void PageMotion::sweep(QQuickItem* item, double width, double opacity) {
  if (!item) return;
  item->setOpacity(opacity);
  A::StartSweep(item, -item->width(), width, SweepPeriodMs, ProgressSweepHandle);
}

void PageMotion::fill(QQuickItem* item, double progress) {
  if (item) A::ScaleXTween(item, progress, FillMs);
}

void PageMotion::stopGlow(QQuickItem* badge) {
  if (badge) A::StopLoop(badge, GlowBreatheHandle);
}

}  // namespace Quarn
