#pragma once
// QML's door to the installer's look: QML asks for the value an element shows
// by its kind and a property name, naming the properties the element sets
// itself and its current condition, and for the application's keyed
// resources. The answers follow the rules of StyleApplier (style_applier.hpp).
//
// Registered (RegisterSingleton) as the singleton `Look` of the QML module
// "Quarn.Look" 1.0:
//
//   import Quarn.Look
//   Label {
//     color: "#fff"                                  // set by the element itself
//     background: Rectangle { color: Look.value("Label", "BackgroundColor", ["TextColor"]) }
//   }
//   Rectangle { color: Look.value("Switch", "OnColor", [], {enabled: sw.enabled, toggled: sw.checked}) }
//   Rectangle { color: Look.resource("AccentColor") }
//   Rectangle { color: Look.value("BoxView", "BackgroundColor", ["Color"]) ?? "transparent" }
//
// Answers (QVariant):
//   colours -> QColor; solid brushes -> QColor of the brush;
//   linear gradients -> {start: QPointF, end: QPointF, stops: [{color: QColor, offset: real}]};
//   numbers -> real (int for whole numbers); flags -> bool; texts -> string;
//   thickness -> {left, top, right, bottom}; points -> QPointF;
//   layout options and text alignments -> their names ("Center");
//   a rectangle shape -> {shape: "Rectangle", radiusX, radiusY}.
// undefined when the element's own value is the one shown, when nothing sets
// the property, and for unknown kinds, properties or style keys (with a
// warning in the log).
//
// The `state` map: enabled (default true), pointerOver, pressed (default
// false), toggled (switches only: present means on or off).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "Quarn.Installer/resources/style_applier.hpp"

namespace Quarn {

class StyleLookup : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ IsDark NOTIFY themeChanged)

 public:
  // The application must outlive this object; UI thread only.
  explicit StyleLookup(const Ui::Application& app, QObject* parent = nullptr);

  // The value an element of `kind` shows for `property`.
  Q_INVOKABLE QVariant value(const QString& kind, const QString& property,
                             const QStringList& ownProperties = {}, const QVariantMap& state = {},
                             const QString& styleKey = {}) const;
  // Every value the element's style and active state supply (properties it
  // sets itself left out), by property name.
  Q_INVOKABLE QVariantMap styled(const QString& kind, const QStringList& ownProperties = {},
                                 const QVariantMap& state = {}, const QString& styleKey = {}) const;
  // An application resource by key (the pages' 13 keys, or any other key).
  Q_INVOKABLE QVariant resource(const QString& key) const;

  ~StyleLookup() override;

  bool IsDark() const;

  static QVariant ToVariant(const Ui::PropertyValue& value);
  // Registers the QML singleton Look over `app` (which must outlive every QML
  // engine): each engine gets a lookup of its own, owned by the engine. A
  // later call points engines created afterwards at another application.
  static void RegisterSingleton(const Ui::Application& app);
  // Tells every live lookup's bindings to re-ask after the application's
  // theme changed.
  static void NotifyThemeChanged();

 signals:
  void themeChanged();

 private:
  bool ToElement(const QString& kind, const QStringList& own, const QVariantMap& state, const QString& style_key,
                 Ui::StyledElement& element) const;

  const Ui::Application& app_;
  Ui::StyleApplier applier_;
};

}  // namespace Quarn
