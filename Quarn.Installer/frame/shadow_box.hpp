#pragma once
// A rounded box with a solid or linear-gradient fill, a solid or gradient
// outline and a soft drop shadow, painted by hand: the shadow effects of Qt
// Quick need a GPU scene graph and do not draw under the software renderer the
// offscreen platform uses, and Qt Quick's Rectangle cannot stroke with a
// gradient.
//
// Gradient stops are lists of {position, color}; start and end points are
// relative to the box (0..1 on each axis). The shadow is a blurred copy of the
// box's shape in `shadowColor`, painted below the box by a child item that
// reaches `shadowRadius` beyond it, moved by `shadowOffset`; none is drawn
// while `shadowOpacity` is 0 or the colour is fully transparent.

#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QVariantList>

namespace Quarn {

class ShadowBox : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)
  Q_PROPERTY(QVariantList fillStops MEMBER fill_stops_ NOTIFY changed)
  Q_PROPERTY(QPointF fillStart MEMBER fill_start_ NOTIFY changed)
  Q_PROPERTY(QPointF fillEnd MEMBER fill_end_ NOTIFY changed)
  Q_PROPERTY(QColor strokeColor MEMBER stroke_color_ NOTIFY changed)
  Q_PROPERTY(QVariantList strokeStops MEMBER stroke_stops_ NOTIFY changed)
  Q_PROPERTY(QPointF strokeStart MEMBER stroke_start_ NOTIFY changed)
  Q_PROPERTY(QPointF strokeEnd MEMBER stroke_end_ NOTIFY changed)
  Q_PROPERTY(double strokeThickness MEMBER stroke_thickness_ NOTIFY changed)
  Q_PROPERTY(double cornerRadius MEMBER corner_radius_ NOTIFY changed)
  Q_PROPERTY(QColor shadowColor MEMBER shadow_color_ NOTIFY changed)
  Q_PROPERTY(double shadowRadius MEMBER shadow_radius_ NOTIFY changed)
  Q_PROPERTY(double shadowOpacity MEMBER shadow_opacity_ NOTIFY changed)
  Q_PROPERTY(QPointF shadowOffset MEMBER shadow_offset_ NOTIFY changed)

 public:
  explicit ShadowBox(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  friend class ShadowLayer;
  void Relayout();

  QColor color_ = Qt::transparent;
  QVariantList fill_stops_;
  QPointF fill_start_{0, 0};
  QPointF fill_end_{0, 1};
  QColor stroke_color_ = Qt::transparent;
  QVariantList stroke_stops_;
  QPointF stroke_start_{0, 0};
  QPointF stroke_end_{0, 1};
  double stroke_thickness_ = 0;
  double corner_radius_ = 0;
  QColor shadow_color_ = Qt::transparent;
  double shadow_radius_ = 0;
  double shadow_opacity_ = 0;
  QPointF shadow_offset_{0, 0};
  QQuickPaintedItem* shadow_ = nullptr;
};

}  // namespace Quarn
