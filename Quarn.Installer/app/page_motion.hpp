#pragma once
// The pages' motion, for QML: each page's entry choreography, its idle loops,
// the progress sweep and fill, and the hover and press feedback of the
// controls, all on the window's animation clock through the frame's animation
// helpers (so a stepped clock steps them too). Every page has its own numbers:
// the pages share handle names and the easing, not their timings.
// Registered as the singleton `Motion` of module Quarn.Pages 1.0.

#include <QFuture>
#include <QObject>
#include <QQuickItem>
#include <QVariantList>
#include <cstdint>

namespace Quarn {

// Shared by every entry: the content starts this far below its place.
inline constexpr double EntryOffset = 10;

// Splash: a quick slide-in, the badge's glow, three dots pulsing in a wave.
struct SplashMotion {
  static constexpr std::uint32_t IntroDelayMs = 40;
  static constexpr std::uint32_t IntroMs = 260;
  static constexpr double GlowPeak = 1.04;
  static constexpr std::uint32_t GlowPeriodMs = 2400;
  static constexpr double DotScaleStart = 0.55;
  static constexpr double DotOpacityStart = 0.3;
  static constexpr std::uint32_t DotPeriodMs = 1050;
  static constexpr std::uint32_t DotStaggerMs = 170;
};

// Welcome: slide-in, the badge drops and grows back, then a slow glow; the
// Install control's hover and press.
struct WelcomeMotion {
  static constexpr std::uint32_t EntryDelayMs = 60;
  static constexpr std::uint32_t EntryMs = 280;
  static constexpr double BadgeDropScale = 0.9;
  static constexpr std::uint32_t BadgeGrowMs = 260;
  static constexpr double GlowPeak = 1.03;
  static constexpr std::uint32_t GlowPeriodMs = 2600;
  static constexpr double HoverScale = 1.035;
  static constexpr std::uint32_t HoverMs = 130;
  static constexpr double PressScale = 0.96;
  static constexpr std::uint32_t PressMs = 80;
  static constexpr std::uint32_t ReleaseMs = 100;
};

// Installation: slide-in, then the badge's glow and the phase dot's pulse; the
// sweep along the track and the fill's tween.
struct InstallationMotion {
  static constexpr std::uint32_t EntryDelayMs = 60;
  static constexpr std::uint32_t EntryMs = 280;
  static constexpr double GlowPeak = 1.035;
  static constexpr std::uint32_t GlowPeriodMs = 2400;
  static constexpr double PulseScaleStart = 0.8;
  static constexpr double PulseOpacityStart = 0.35;
  static constexpr std::uint32_t PulsePeriodMs = 1300;
  static constexpr double SweepOpacity = 0.9;
  static constexpr std::uint32_t SweepPeriodMs = 1500;
  static constexpr std::uint32_t SweepFadeMs = 200;
  static constexpr std::uint32_t FillMs = 240;
};

// Error: slide-in, then the icon breathes; the copy control's press and the
// close control's hover.
struct ErrorMotion {
  static constexpr std::uint32_t EntryDelayMs = 60;
  static constexpr std::uint32_t EntryMs = 280;
  static constexpr double IconPeak = 1.06;
  static constexpr std::uint32_t IconPeriodMs = 1900;
  static constexpr double PressScale = 0.96;
  static constexpr std::uint32_t PressMs = 80;
  static constexpr std::uint32_t ReleaseMs = 100;
  static constexpr double HoverScale = 1.04;
  static constexpr std::uint32_t HoverMs = 130;
};

class PageMotion : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Each entry: the content is moved EntryOffset down (its opacity is 0 from
  // the layout), waits, then fades in and slides back; the page's loops start
  // once the slide has ended.
  Q_INVOKABLE void splashIntro(QQuickItem* root, QQuickItem* badge, const QVariantList& dots);
  Q_INVOKABLE void welcomeEntry(QQuickItem* root, QQuickItem* badge);
  Q_INVOKABLE void installationEntry(QQuickItem* root, QQuickItem* badge, QQuickItem* pulse_dot);
  Q_INVOKABLE void errorEntry(QQuickItem* card, QQuickItem* icon);

  // The sweep: shown and sent along a track of `track_width`, jumping back
  // before the track's start every cycle.
  Q_INVOKABLE void startSweep(QQuickItem* sweep, double track_width);
  // The sweep stopped where it is and faded out.
  Q_INVOKABLE void stopSweep(QQuickItem* sweep);
  // The fill's horizontal scale moved to `target` (already clamped).
  Q_INVOKABLE void fill(QQuickItem* fill, double target);

  // Hover feedback: the control grows while the pointer is over it.
  Q_INVOKABLE void welcomeHover(QQuickItem* control, bool entered);
  Q_INVOKABLE void errorHover(QQuickItem* control, bool entered);

  // Press feedback: scaled down, then (not awaited) back to 1. The operation
  // completes when the press-down has ended.
  static QFuture<bool> Press(QQuickItem* control, double scale, std::uint32_t press_ms,
                             std::uint32_t release_ms);
};

}  // namespace Quarn
