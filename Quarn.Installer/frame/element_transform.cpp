/*
 * Turns an item's stored scales, translation and anchor into the matrix Qt Quick draws it with.
 * QML and C++ reach the object through the attached-property mechanism, which creates it on first
 * use. Setters go through Set, which requests a new matrix and signals; applyTo then reads the
 * fields.
 */
#include "Quarn.Installer/frame/element_transform.hpp"

#include <QMatrix4x4>
#include <mutex>

#include "Quarn.Installer/frame/ellipse.hpp"
#include "Quarn.Installer/frame/shadow_box.hpp"

namespace Quarn {

void RegisterFrameTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    qmlRegisterUncreatableType<ElementTransform>("Quarn.Frame", 1, 0, "Element",
                                                 "Element is an attached type only");
    qmlRegisterType<ShadowBox>("Quarn.Frame", 1, 0, "ShadowBox");
    qmlRegisterType<Ellipse>("Quarn.Frame", 1, 0, "Ellipse");
  });
}

ElementTransform::ElementTransform(QQuickItem* item) : QQuickTransform(item), item_(item) {
  appendToItem(item);
  // The anchor is a fraction of the size, so a resize moves the pivot.
  connect(item, &QQuickItem::widthChanged, this, [this] { update(); });
  connect(item, &QQuickItem::heightChanged, this, [this] { update(); });
}

ElementTransform* ElementTransform::qmlAttachedProperties(QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  return item ? new ElementTransform(item) : nullptr;
}

ElementTransform* ElementTransform::Of(QQuickItem* item) {
  if (!item) return nullptr;
  RegisterFrameTypes();
  // Asking the engine, not calling new here, keeps one transform per item, shared with QML.
  return qobject_cast<ElementTransform*>(qmlAttachedPropertiesObject<ElementTransform>(item, true));
}

void ElementTransform::Set(double& field, double value) {
  if (field == value) return;
  field = value;
  update();
  emit changed();
}

void ElementTransform::applyTo(QMatrix4x4* matrix) const {
  const double w = item_ ? item_->width() : 0.0;
  const double h = item_ ? item_->height() : 0.0;
  const float px = static_cast<float>(anchor_x_ * w);
  const float py = static_cast<float>(anchor_y_ * h);
  // QMatrix4x4 multiplies on the right, so a point meets these calls bottom up: scaled about the
  // anchor, then moved by the unscaled translation. With width 9, anchor 0.5 and scale 0.6, px is
  // 4.5 and the edges 0 and 9 land at 1.8 and 7.2.
  matrix->translate(static_cast<float>(translation_x_), static_cast<float>(translation_y_));
  matrix->translate(px, py);
  matrix->scale(static_cast<float>(scale_ * scale_x_), static_cast<float>(scale_));
  matrix->translate(-px, -py);
}

}  // namespace Quarn
