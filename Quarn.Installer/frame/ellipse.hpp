#pragma once
// A filled ellipse (a circle when its box is square) that stays round at every
// scale of its own transform, on the software renderer of the offscreen
// platform and on GPU renderers alike.
//
// Qt Quick's Rectangle with a radius does not: the software renderer draws its
// corners from a cached pixmap and turns a small scaled-down circle into a
// square, and a painted item's texture is resampled to the scaled size. So the
// ellipse is rasterised, antialiased, at the size it covers on screen (its box
// through the whole item transform chain, times the device pixel ratio),
// aligned to whole device pixels, and drawn as an image at one texel per
// pixel. It is rasterised again when its size, its colour, its own transform
// (ElementTransform) or its window changes; a later change to an ancestor's
// transform alone does not redraw it (the pages scale only the dots
// themselves and move their ancestors by whole pixels only).

#include <QColor>
#include <QQuickItem>

namespace Quarn {

class Ellipse : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QColor color READ Color WRITE SetColor NOTIFY colorChanged)

 public:
  explicit Ellipse(QQuickItem* parent = nullptr);

  QColor Color() const { return color_; }
  void SetColor(const QColor& color);

  // The image of an ellipse of `size` device pixels whose box starts `offset`
  // (each 0 to 1) into the image's first pixel: antialiased, premultiplied,
  // transparent around it.
  static QImage Rasterize(const QColor& color, QSizeF size, QPointF offset);
  // The whole pixels that image spans.
  static QSize ImagePixels(QSizeF size, QPointF offset);

 signals:
  void colorChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void classBegin() override;
  void componentComplete() override;

 private:
  void WatchTransform();

  QColor color_ = Qt::white;
  bool building_ = false;
  bool watching_ = false;
};

}  // namespace Quarn
