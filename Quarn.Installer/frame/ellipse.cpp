#include "Quarn.Installer/frame/ellipse.hpp"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <cmath>
#include <memory>

#include "Quarn.Installer/frame/element_transform.hpp"

namespace Quarn {

namespace {

// The image node and the texture it shows; the texture is replaced only when
// the rasterised ellipse changes, and lives exactly as long as it is shown.
class EllipseNode final : public QSGNode {
 public:
  explicit EllipseNode(QSGImageNode* image) : image_(image) {
    image_->setFiltering(QSGTexture::Linear);
    appendChildNode(image_);
  }
  ~EllipseNode() override {
    // The image node goes first: it must not outlive the texture it shows.
    removeChildNode(image_);
    delete image_;
  }
  EllipseNode(const EllipseNode&) = delete;
  EllipseNode& operator=(const EllipseNode&) = delete;

  struct Key {
    QRgb Color = 0;
    QSizeF Size;
    QPointF Offset;
    bool operator==(const Key&) const = default;
  };

  void Show(QQuickWindow& window, const QColor& color, QSizeF size, QPointF offset, const QRectF& rect) {
    const Key key{color.rgba(), size, offset};
    if (!texture_ || key != key_) {
      const QImage image = Ellipse::Rasterize(color, size, offset);
      std::unique_ptr<QSGTexture> texture(
          window.createTextureFromImage(image, QQuickWindow::TextureHasAlphaChannel));
      image_->setTexture(texture.get());
      image_->setSourceRect(QRectF(QPointF(0, 0), image.size()));
      texture_ = std::move(texture);
      key_ = key;
    }
    image_->setRect(rect);
  }

 private:
  QSGImageNode* image_;
  std::unique_ptr<QSGTexture> texture_;
  Key key_;
};

}  // namespace

QSize Ellipse::ImagePixels(QSizeF size, QPointF offset) {
  return QSize(std::max(1, static_cast<int>(std::ceil(offset.x() + size.width()))),
               std::max(1, static_cast<int>(std::ceil(offset.y() + size.height()))));
}

Ellipse::Ellipse(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents);
  connect(this, &QQuickItem::widthChanged, this, &QQuickItem::update);
  connect(this, &QQuickItem::heightChanged, this, &QQuickItem::update);
}

void Ellipse::classBegin() {
  QQuickItem::classBegin();
  building_ = true;
}

void Ellipse::componentComplete() {
  QQuickItem::componentComplete();
  building_ = false;
  WatchTransform();
}

void Ellipse::WatchTransform() {
  // The element transform is an attached object: taken while QML still
  // builds the item, it would not be the one the animations find later.
  if (watching_ || building_) return;
  watching_ = true;
  connect(ElementTransform::Of(this), &ElementTransform::changed, this, &QQuickItem::update);
}

void Ellipse::SetColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
  emit colorChanged();
}

QImage Ellipse::Rasterize(const QColor& color, QSizeF size, QPointF offset) {
  QImage image(ImagePixels(size, offset), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawEllipse(QRectF(offset, size));
  return image;
}

void Ellipse::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemSceneChange) WatchTransform();
  if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) update();
  QQuickItem::itemChange(change, value);
}

QSGNode* Ellipse::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<EllipseNode*>(old);
  QQuickWindow* shown_in = window();
  const QRectF scene = mapRectToScene(QRectF(0, 0, width(), height()));
  if (!shown_in || width() <= 0 || height() <= 0 || scene.isEmpty() || color_.alpha() == 0) {
    delete node;
    return nullptr;
  }
  const qreal ratio = shown_in->effectiveDevicePixelRatio();
  const QRectF device(scene.topLeft() * ratio, scene.size() * ratio);
  // Whole device pixels: the image's first pixel starts where the box's does,
  // rounded down, so each texel lands on one pixel.
  const QPointF offset(device.x() - std::floor(device.x()), device.y() - std::floor(device.y()));
  // Device pixels per item unit on each axis.
  const double per_x = device.width() / width();
  const double per_y = device.height() / height();
  const QSize pixels = ImagePixels(device.size(), offset);
  const QRectF rect(-offset.x() / per_x, -offset.y() / per_y, pixels.width() / per_x,
                    pixels.height() / per_y);
  if (!node) node = new EllipseNode(shown_in->createImageNode());
  node->Show(*shown_in, color_, device.size(), offset, rect);
  return node;
}

}  // namespace Quarn
