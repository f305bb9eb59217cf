/*
 * Drives the tweens, loops and delay with hand-stepped time: a test takes a bare item from the
 * fixture, starts an animation, calls Advance and reads the value back from the item or its
 * ElementTransform. Tween tests that check a value part-way pass the Linear curve, so it is a
 * plain proportion of the time elapsed. Loop tests keep the helpers' own curves and check exact
 * values only at the peak, the wrap or half time. The last test runs no animation and pins the
 * geometry behind the scales.
 */
#include "Quarn.Installer/frame/animation_extensions.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <functional>
#include <memory>

#include "Quarn.Installer/frame/animation_clock.hpp"
#include "Quarn.Installer/frame/element_transform.hpp"
#include "engine/core/exceptions.hpp"
#include "test-support/screenshot_harness.hpp"

namespace Quarn {
namespace {

class AnimationTest : public ::testing::Test {
 protected:
  // The application comes first because Qt items need one, and the stepped clock is in place
  // before a test body starts an animation, so time moves only through Advance.
  void SetUp() override {
    TolvarTest::OffscreenApplication();
    clock_ = std::make_unique<SteppedAnimationClock>();
  }
  void TearDown() override {
    // Items go before the clock: destroying one completes the tween still running on it, and that
    // should happen while the stepped clock is installed.
    items_.clear();
    clock_.reset();
  }
  // The fixture owns the item and the caller gets a plain pointer. It stays valid when the vector
  // grows, since growth moves the unique_ptrs and not the items; it dangles after items_.clear().
  QQuickItem* NewItem(double w = 100, double h = 20) {
    items_.push_back(std::make_unique<QQuickItem>());
    items_.back()->setSize(QSizeF(w, h));
    return items_.back().get();
  }
  void Advance(qint64 ms) { clock_->Advance(ms); }

  std::unique_ptr<SteppedAnimationClock> clock_;
  std::vector<std::unique_ptr<QQuickItem>> items_;
};

const QEasingCurve Linear(QEasingCurve::Linear);

// One row of the tween table. `read` must return the very property that `start` animates, as it
// supplies the start value as well as the half-way and final ones.
struct TweenCase {
  const char* name;
  std::function<QFuture<bool>(QQuickItem*, double target)> start;
  std::function<double(QQuickItem*)> read;
  double target;
};

// For the width row the item starts at 100 and heads for 300 in 200 ms, so it must read 200 at 100
// ms and 300 at the end; the fade row passes 0.6 on its way from 1 to 0.2.
TEST_F(AnimationTest, EveryTweenReachesItsTargetAndCompletesTrue) {
  const TweenCase cases[] = {
      {"width", [](QQuickItem* e, double t) { return AnimationExtensions::WidthTo(e, t, 200, Linear); },
       [](QQuickItem* e) { return e->width(); }, 300},
      {"height", [](QQuickItem* e, double t) { return AnimationExtensions::HeightTo(e, t, 200, Linear); },
       [](QQuickItem* e) { return e->height(); }, 60},
      {"scale-x", [](QQuickItem* e, double t) { return AnimationExtensions::ScaleXTween(e, t, 200, Linear); },
       [](QQuickItem* e) { return ElementTransform::Of(e)->ScaleX(); }, 0.25},
      {"fade", [](QQuickItem* e, double t) { return AnimationExtensions::FadeTo(e, t, 200, Linear); },
       [](QQuickItem* e) { return e->opacity(); }, 0.2},
      {"scale", [](QQuickItem* e, double t) { return AnimationExtensions::ScaleTo(e, t, 200, Linear); },
       [](QQuickItem* e) { return ElementTransform::Of(e)->Scale(); }, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QQuickItem* item = NewItem();
    const double start = c.read(item);
    auto done = c.start(item, c.target);
    Advance(100);
    EXPECT_FALSE(done.isFinished());
    EXPECT_NEAR(c.read(item), start + (c.target - start) / 2, 1e-9);
    Advance(100);
    // An assertion rather than an expectation: result() on an unfinished future blocks, and this
    // thread is the one that advances the clock, so the test would hang.
    ASSERT_TRUE(done.isFinished());
    EXPECT_TRUE(done.result());
    EXPECT_DOUBLE_EQ(c.read(item), c.target);
  }
}

TEST_F(AnimationTest, SizeTweenOfAnElementWithoutSizeStartsFromZero) {
  QQuickItem* item = NewItem();
  item->setWidth(-1);
  AnimationExtensions::WidthTo(item, 160, 160, Linear);
  // One 16 ms step is a tenth of the tween, so a start clamped to 0 gives 16, while an unclamped
  // start at -1 would give 15.1.
  Advance(SteppedAnimationClock::StepMs);
  EXPECT_NEAR(item->width(), 16, 1e-9);  // 0 → 160 in 160 ms, not -1 → 160
}

// Half-way from -1 to 1 is 0; a start clamped to 0, as the size tweens have, would read 0.5 here.
TEST_F(AnimationTest, ScaleXTweenKeepsItsStartEvenWhenNegative) {
  QQuickItem* item = NewItem();
  ElementTransform::Of(item)->SetScaleX(-1);
  AnimationExtensions::ScaleXTween(item, 1, 160, Linear);
  Advance(80);
  EXPECT_NEAR(ElementTransform::Of(item)->ScaleX(), 0, 1e-9);
}

TEST_F(AnimationTest, ANewTweenCompletesTheRunningOneAndStartsWhereItStopped) {
  QQuickItem* item = NewItem();
  auto first = AnimationExtensions::ScaleTo(item, 2.0, 200, Linear);
  Advance(100);
  ASSERT_NEAR(ElementTransform::Of(item)->Scale(), 1.5, 1e-9);
  auto second = AnimationExtensions::ScaleTo(item, 0.5, 100, Linear);
  // Checked without advancing the clock: replacing the tween completes the first future inside the
  // second ScaleTo call.
  ASSERT_TRUE(first.isFinished());
  EXPECT_TRUE(first.result());
  EXPECT_FALSE(second.isFinished());
  Advance(50);
  EXPECT_NEAR(ElementTransform::Of(item)->Scale(), 1.0, 1e-9);  // 1.5 → 0.5, half-way
  Advance(50);
  EXPECT_TRUE(second.isFinished());
  EXPECT_DOUBLE_EQ(ElementTransform::Of(item)->Scale(), 0.5);
}

// Both fades use the same handle, so a registry keyed by handle alone would stop the first when
// the second starts. At 100 ms the first is done and the second is half-way through its 200 ms.
TEST_F(AnimationTest, TweensOfOneHandleOnTwoElementsRunSideBySide) {
  QQuickItem* a = NewItem();
  QQuickItem* b = NewItem();
  auto fa = AnimationExtensions::FadeTo(a, 0, 100, Linear);
  auto fb = AnimationExtensions::FadeTo(b, 0, 200, Linear);
  Advance(100);
  EXPECT_TRUE(fa.isFinished());
  EXPECT_FALSE(fb.isFinished());
  EXPECT_NEAR(b->opacity(), 0.5, 1e-9);
}

TEST_F(AnimationTest, ATweenWhoseElementIsDestroyedStillCompletes) {
  QQuickItem* item = NewItem();
  auto done = AnimationExtensions::WidthTo(item, 10, 200);
  Advance(32);
  // Deletes the item two steps into the tween. The future must be complete right after, with no
  // further Advance, or a page awaiting it would wait for ever.
  items_.clear();
  ASSERT_TRUE(done.isFinished());
  EXPECT_TRUE(done.result());
}

// A 1900 ms period has halves of 950 ms, so 475 ms lies inside the rise, 950 ms is the peak and
// 1900 ms is back at the start values. The second pass shows that the loop repeats without drift.
TEST_F(AnimationTest, BreatheReachesItsPeakHalfWayAndReturnsEachCycle) {
  QQuickItem* item = NewItem();
  AnimationExtensions::StartBreathe(item, 1.0, 1.06, 0.3, 1.0, 1900, PulseBreatheHandle);
  auto* transform = ElementTransform::Of(item);
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    Advance(475);
    EXPECT_GT(transform->Scale(), 1.0);
    EXPECT_LT(transform->Scale(), 1.06);
    Advance(475);
    EXPECT_NEAR(transform->Scale(), 1.06, 1e-9);  // scale and opacity peak together
    EXPECT_NEAR(item->opacity(), 1.0, 1e-9);
    Advance(950);
    EXPECT_NEAR(transform->Scale(), 1.0, 1e-9);
    EXPECT_NEAR(item->opacity(), 0.3, 1e-9);
  }
  EXPECT_TRUE(AnimationExtensions::IsRunning(item, PulseBreatheHandle));
}

// The item holds 0.4 while the loop is given 1.0 for both opacities, so a single write would show
// up as 1.0. The scale check at 1200 ms, the peak of the 2400 ms period, proves that the loop did
// run.
TEST_F(AnimationTest, BreatheWithEqualOpacitiesNeverWritesTheOpacity) {
  QQuickItem* item = NewItem();
  item->setOpacity(0.4);
  AnimationExtensions::StartBreathe(item, 1.0, 1.04, 1.0, 1.0, 2400, GlowBreatheHandle);
  Advance(1200);
  EXPECT_NEAR(ElementTransform::Of(item)->Scale(), 1.04, 1e-9);
  EXPECT_DOUBLE_EQ(item->opacity(), 0.4);
}

TEST_F(AnimationTest, SweepJumpsBackToItsStartEveryCycle) {
  QQuickItem* item = NewItem();
  auto* transform = ElementTransform::Of(item);
  transform->SetTranslationX(42);
  AnimationExtensions::StartSweep(item, -90, 400, 1000, ProgressSweepHandle);
  EXPECT_DOUBLE_EQ(transform->TranslationX(), -90);  // at once
  // 992 ms is 62 whole steps, the last one before the 1000 ms cycle ends, so the value is close to
  // 400; the 8 ms that follow land exactly on the wrap.
  Advance(992);
  const double late = transform->TranslationX();
  EXPECT_GT(late, 390);
  Advance(8);
  EXPECT_NEAR(transform->TranslationX(), -90, 1e-9);  // a jump, not a sweep back
  Advance(500);
  // The way is 490 long, from -90 to 400, and half of it added to -90 gives 155.
  EXPECT_NEAR(transform->TranslationX(), 155, 1e-9);  // in-out curve: half the way at half time
}

// Both loops share a handle and a 1000 ms period. The badge is stopped at 250 ms, part-way through
// its rise, and must stay there while the glow goes on to its peak of 2.0 at 500 ms.
TEST_F(AnimationTest, StopLoopStopsOnlyThatElementsLoopAndKeepsItsValues) {
  QQuickItem* badge = NewItem();
  QQuickItem* glow = NewItem();
  AnimationExtensions::StartBreathe(badge, 1.0, 2.0, 1.0, 1.0, 1000, GlowBreatheHandle);
  AnimationExtensions::StartBreathe(glow, 1.0, 2.0, 1.0, 1.0, 1000, GlowBreatheHandle);
  Advance(250);
  const double held = ElementTransform::Of(badge)->Scale();
  AnimationExtensions::StopLoop(badge, GlowBreatheHandle);
  AnimationExtensions::StopLoop(badge, PulseBreatheHandle);  // not running: nothing happens
  AnimationExtensions::StopLoop(NewItem(), GlowBreatheHandle);
  Advance(250);
  EXPECT_DOUBLE_EQ(ElementTransform::Of(badge)->Scale(), held);
  EXPECT_FALSE(AnimationExtensions::IsRunning(badge, GlowBreatheHandle));
  EXPECT_NEAR(ElementTransform::Of(glow)->Scale(), 2.0, 1e-9);
  EXPECT_TRUE(AnimationExtensions::IsRunning(glow, GlowBreatheHandle));
}

// The wait is not a multiple of the 16 ms step: three steps reach 48 ms and leave it pending, and
// the remaining 12 ms finish it.
TEST_F(AnimationTest, DelayFollowsTheAnimationClock) {
  auto delay = AnimationExtensions::Delay(60);
  Advance(48);
  EXPECT_FALSE(delay.isFinished());
  Advance(12);
  EXPECT_TRUE(delay.isFinished());
}

// The exception leaves the call itself, not the returned future, so a caller sees it even when it
// ignores the future.
TEST_F(AnimationTest, HelpersRefuseAMissingElement) {
  EXPECT_THROW(AnimationExtensions::FadeTo(nullptr, 1, 10), TolvarExpress::Core::ArgumentException);
  EXPECT_THROW(AnimationExtensions::StartBreathe(nullptr, 1, 1, 1, 1, 10, GlowBreatheHandle),
               TolvarExpress::Core::ArgumentException);
}

// With the anchor at x = 50, the right edge at 100 is 50 away and lands at 50 + 50 × 0.5 = 75;
// with the anchor at the left edge it lands at 50.
TEST_F(AnimationTest, ElementScalesTurnAroundTheirAnchor) {
  QQuickItem* item = NewItem(100, 20);
  auto* transform = ElementTransform::Of(item);
  transform->SetScaleX(0.5);
  EXPECT_EQ(item->mapToItem(nullptr, QPointF(100, 10)), QPointF(75, 10));  // anchor at the centre
  transform->SetAnchorX(0);
  EXPECT_EQ(item->mapToItem(nullptr, QPointF(100, 10)), QPointF(50, 10));  // a fill growing from the left
  transform->SetTranslationY(10);
  transform->SetScale(2);
  // The two scales multiply, so x is 100 × 0.5 × 2 = 100. Vertically the anchor is still the
  // centre at 10, giving 10 + 10 × 2 = 30, and the translation is added unscaled to make 40.
  EXPECT_EQ(item->mapToItem(nullptr, QPointF(100, 20)), QPointF(100, 40));
}

}  // namespace
}  // namespace Quarn
