#pragma once
// The pages' animations, for QML: the entry animation, the idle loops, the
// progress sweep and the fill tween, all on the window's animation clock
// through the frame's animation helpers (so a stepped clock steps them too).
// Registered as the singleton `Motion` of module Quarn.Pages 1.0.

#include <QObject>
#include <QQuickItem>
#include <QVariantList>

namespace Quarn {

class PageMotion : public QObject {
  Q_OBJECT

 public:
  static constexpr std::uint32_t IntroDelayMs = 40;
  static constexpr std::uint32_t IntroMs = 260;
  static constexpr double IntroOffset = 10;
  static constexpr std::uint32_t GlowPeriodMs = 2400;
  static constexpr std::uint32_t PulsePeriodMs = 1050;
  static constexpr std::uint32_t PulseStaggerMs = 170;
  static constexpr std::uint32_t SweepPeriodMs = 1600;
  static constexpr std::uint32_t FillMs = 250;

  using QObject::QObject;

  // Content slides up 10 and fades in; then the badge breathes and each pulse
  // dot starts its loop, PulseStaggerMs after the one before.
  Q_INVOKABLE void intro(QQuickItem* root, QQuickItem* badge, const QVariantList& pulses);
  // The error card's fade-in.
  Q_INVOKABLE void fadeIn(QQuickItem* item, int duration_ms);
  // The progress bar's endless sweep across `width`, shown at `opacity`.
  Q_INVOKABLE void sweep(QQuickItem* item, double width, double opacity);
  // Moves the fill's horizontal scale to `progress`.
  Q_INVOKABLE void fill(QQuickItem* item, double progress);
  // Stops the badge's breathing (before a press).
  Q_INVOKABLE void stopGlow(QQuickItem* badge);
};

}  // namespace Quarn
