#pragma once
// The per-element geometry the pages animate: a uniform scale, a horizontal
// scale, a translation, and the anchor (as a fraction of the element's size)
// that both scales turn around. Qt Quick items have a uniform scale only and
// no anchor that follows the size, so this transform is attached to an item on
// first use and applied after its own position:
//
//   translate(translationX, translationY) · scale(scale·scaleX, scale) around
//   (anchorX·width, anchorY·height)
//
// QML reaches the same object as the attached type `Element` of Quarn.Frame
// (`Element.translationY: 10`), C++ through ElementTransform::Of.

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqml.h>

namespace Quarn {

class ElementTransform final : public QQuickTransform {
  Q_OBJECT
  QML_ATTACHED(ElementTransform)
  Q_PROPERTY(double scale READ Scale WRITE SetScale NOTIFY changed)
  Q_PROPERTY(double scaleX READ ScaleX WRITE SetScaleX NOTIFY changed)
  Q_PROPERTY(double translationX READ TranslationX WRITE SetTranslationX NOTIFY changed)
  Q_PROPERTY(double translationY READ TranslationY WRITE SetTranslationY NOTIFY changed)
  Q_PROPERTY(double anchorX READ AnchorX WRITE SetAnchorX NOTIFY changed)
  Q_PROPERTY(double anchorY READ AnchorY WRITE SetAnchorY NOTIFY changed)

 public:
  // The item's transform, created and attached on first use. Never null for a
  // non-null item; lives as long as the item.
  static ElementTransform* Of(QQuickItem* item);
  static ElementTransform* qmlAttachedProperties(QObject* object);

  double Scale() const { return scale_; }
  double ScaleX() const { return scale_x_; }
  double TranslationX() const { return translation_x_; }
  double TranslationY() const { return translation_y_; }
  double AnchorX() const { return anchor_x_; }
  double AnchorY() const { return anchor_y_; }
  void SetScale(double value) { Set(scale_, value); }
  void SetScaleX(double value) { Set(scale_x_, value); }
  void SetTranslationX(double value) { Set(translation_x_, value); }
  void SetTranslationY(double value) { Set(translation_y_, value); }
  void SetAnchorX(double value) { Set(anchor_x_, value); }
  void SetAnchorY(double value) { Set(anchor_y_, value); }

  void applyTo(QMatrix4x4* matrix) const override;

 signals:
  void changed();

 private:
  explicit ElementTransform(QQuickItem* item);
  void Set(double& field, double value);

  QPointer<QQuickItem> item_;
  double scale_ = 1.0;
  double scale_x_ = 1.0;
  double translation_x_ = 0.0;
  double translation_y_ = 0.0;
  double anchor_x_ = 0.5;
  double anchor_y_ = 0.5;
};

// Registers the frame's QML types (module Quarn.Frame 1.0); safe to call more
// than once and from every entry point that needs them.
void RegisterFrameTypes();

}  // namespace Quarn
