/*
 * Draws a rounded box and, in a child item beneath it, its blurred shadow. A property change emits
 * changed, which resizes and repaints the shadow and then repaints the box; a new width or height
 * goes through the same layout step. The shadow layer keeps no copy of the settings but reads the
 * box's fields whenever it paints, going from a black mask through blur and tint to the screen.
 */
#include "Quarn.Installer/frame/shadow_box.hpp"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <vector>

namespace Quarn {

namespace {

// A brush from a colour or, when stops are given, a linear gradient over `box`.
QBrush MakeBrush(const QColor& color, const QVariantList& stops, QPointF start, QPointF end, const QRectF& box) {
  if (stops.isEmpty()) return QBrush(color);
  // Turns relative points into item coordinates: for a 100 × 60 box, (0, 0) to (0, 1) runs from
  // (0, 0) to (0, 60).
  QLinearGradient gradient(box.left() + start.x() * box.width(), box.top() + start.y() * box.height(),
                           box.left() + end.x() * box.width(), box.top() + end.y() * box.height());
  for (const QVariant& stop : stops) {
    const QVariantMap map = stop.toMap();
    gradient.setColorAt(map.value(QStringLiteral("position")).toDouble(),
                        map.value(QStringLiteral("color")).value<QColor>());
  }
  return QBrush(gradient);
}

// Follows MakeBrush, where stops win over the colour, so a transparent colour with stops still
// paints.
bool Paints(const QColor& color, const QVariantList& stops) { return !stops.isEmpty() || color.alpha() > 0; }

// One horizontal then vertical running-sum pass over the alpha channel of a
// premultiplied single-colour image; three passes approximate a Gaussian.
void BoxBlurAlpha(QImage& image, int radius) {
  if (radius < 1) return;
  const int w = image.width();
  const int h = image.height();
  // One buffer serves both directions, hence the longer side.
  std::vector<int> line(static_cast<size_t>(std::max(w, h)));
  auto pass = [&](bool horizontal) {
    const int outer = horizontal ? h : w;
    const int inner = horizontal ? w : h;
    for (int o = 0; o < outer; ++o) {
      auto at = [&](int i) -> QRgb& {
        const int x = horizontal ? i : o;
        const int y = horizontal ? o : i;
        return reinterpret_cast<QRgb*>(image.scanLine(y))[x];
      };
      // Copies the line first, because the loop below overwrites the pixels while the sum still
      // needs their old values.
      for (int i = 0; i < inner; ++i) line[static_cast<size_t>(i)] = qAlpha(at(i));
      int sum = 0;
      const int window = 2 * radius + 1;
      // Pixels beyond the edge count as transparent. With radius 8 the window is 17 wide, so a
      // lone alpha of 255 spreads as 255 / 17 = 15 per pixel.
      for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < inner) ? line[static_cast<size_t>(i)] : 0;
      for (int i = 0; i < inner; ++i) {
        at(i) = qRgba(0, 0, 0, sum / window);
        // Slides the window one step, so the sum is centred on i + 1 for the next round and the
        // cost per pixel does not grow with the radius.
        const int out = i - radius;
        const int in = i + radius + 1;
        if (out >= 0) sum -= line[static_cast<size_t>(out)];
        if (in < inner) sum += line[static_cast<size_t>(in)];
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    pass(true);
    pass(false);
  }
}

}  // namespace

// The shadow below its box: a child drawn before the box (negative z), larger
// than the box by the blur radius on every side.
class ShadowLayer final : public QQuickPaintedItem {
 public:
  // The box is both visual parent and owner of the layer. A negative z puts the child beneath its
  // parent's own painting.
  explicit ShadowLayer(ShadowBox* box) : QQuickPaintedItem(box), box_(box) { setZ(-1); }

  void paint(QPainter* painter) override {
    const QColor color = box_->shadow_color_;
    const double opacity = box_->shadow_opacity_;
    if (opacity <= 0 || color.alpha() == 0 || box_->width() <= 0 || box_->height() <= 0) return;
    // The mask is built in device pixels to stay sharp on scaled screens; an item without a window
    // counts as scale 1.
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const double margin = box_->shadow_radius_;
    QImage mask(QSize(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr))),
                QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
      // The inner scope ends this painter before the blur touches the mask's pixels directly.
      QPainter p(&mask);
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(dpr, dpr);
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::black);
      p.drawRoundedRect(QRectF(margin, margin, box_->width(), box_->height()), box_->corner_radius_,
                        box_->corner_radius_);
    }
    // A blur radius r reads as a Gaussian of sigma r/2; three box passes of
    // half-width sigma come close to it.
    BoxBlurAlpha(mask, static_cast<int>(std::lround(margin * dpr / 2.0)));
    QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
      QPainter p(&tinted);
      p.drawImage(0, 0, mask);
      // SourceIn keeps the mask's shape and takes the fill's colour, multiplying the alphas: mask
      // alpha 128 under a half-opaque fill gives about 64.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      QColor solid = color;
      solid.setAlphaF(color.alphaF() * std::clamp(opacity, 0.0, 1.0));
      p.fillRect(tinted.rect(), solid);
    }
    // Without the ratio the device-pixel image would be drawn twice too large at scale 2.
    tinted.setDevicePixelRatio(dpr);
    painter->drawImage(QPointF(0, 0), tinted);
  }

 private:
  ShadowBox* box_;
};

ShadowBox::ShadowBox(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // Must exist before the connections below, as Relayout uses it unchecked.
  shadow_ = new ShadowLayer(this);
  connect(this, &ShadowBox::changed, this, [this] {
    Relayout();
    update();
  });
  connect(this, &QQuickItem::widthChanged, this, &ShadowBox::Relayout);
  connect(this, &QQuickItem::heightChanged, this, &ShadowBox::Relayout);
}

void ShadowBox::Relayout() {
  const double margin = std::max(0.0, shadow_radius_);
  // For a 100 × 60 box with radius 16 and offset (0, 8), the layer sits at (-16, -8) and measures
  // 132 × 92.
  shadow_->setPosition(QPointF(-margin + shadow_offset_.x(), -margin + shadow_offset_.y()));
  shadow_->setSize(QSizeF(width() + 2 * margin, height() + 2 * margin));
  // Needed for changes such as colour or opacity, which alter neither position nor size.
  shadow_->update();
}

void ShadowBox::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const QRectF box(0, 0, width(), height());
  if (Paints(color_, fill_stops_)) {
    painter->setPen(Qt::NoPen);
    painter->setBrush(MakeBrush(color_, fill_stops_, fill_start_, fill_end_, box));
    painter->drawRoundedRect(box, corner_radius_, corner_radius_);
  }
  if (stroke_thickness_ > 0 && Paints(stroke_color_, stroke_stops_)) {
    // The outline lies inside the box, as a border's does.
    const double half = stroke_thickness_ / 2;
    // A pen is centred on its path, so insetting by half the thickness keeps the whole stroke
    // inside the box.
    const QRectF inner = box.adjusted(half, half, -half, -half);
    QPen pen(MakeBrush(stroke_color_, stroke_stops_, stroke_start_, stroke_end_, box), stroke_thickness_);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // Reduced by the same half, so the stroke's outer edge keeps the box's corner radius: 8 with
    // thickness 1 gives 7.5.
    const double radius = std::max(0.0, corner_radius_ - half);
    painter->drawRoundedRect(inner, radius, radius);
  }
}

}  // namespace Quarn
