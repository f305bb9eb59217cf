/*
 * Answers QML's questions about the look: names and maps become a StyledElement, StyleApplier
 * resolves it, and the result is converted to a QVariant. The calls value and styled share
 * ToElement on the way in and ToVariant on the way out, while resource reads the application's
 * dictionary directly. Exceptions from the applier stop here as a log warning. Two static
 * variables serve all lookups, the list of live ones for theme notices and the application that
 * new engines get, and neither has a lock.
 */
#include "Quarn.Installer/resources/style_lookup.hpp"

#include <QColor>
#include <QPointF>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <exception>
#include <vector>

namespace Quarn {

using namespace Ui;

namespace {

// A null colour gives an invalid QColor, which reaches QML as a colour value and not as undefined.
QColor ToQColor(const ColorRef& color) {
  if (!color) return {};
  return QColor::fromRgbF(color->Red, color->Green, color->Blue, color->Alpha);
}

// Passes the length along, since a string_view need not end in a null character.
QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Has no default case, so a compiler can warn about an enumerator added later; a value outside the
// enum falls out of the switch and gives an empty name.
std::string_view NameOf(LayoutOptions options) {
  switch (options) {
    case LayoutOptions::Start: return "Start";
    case LayoutOptions::Center: return "Center";
    case LayoutOptions::End: return "End";
    case LayoutOptions::Fill: return "Fill";
  }
  return "";
}

std::string_view NameOf(TextAlignment alignment) {
  switch (alignment) {
    case TextAlignment::Start: return "Start";
    case TextAlignment::Center: return "Center";
    case TextAlignment::End: return "End";
  }
  return "";
}

// Live lookups, for theme-change notices (UI thread only).
std::vector<StyleLookup*>& LiveLookups() {
  // The pointers do not own their lookups. The constructor adds each one and the destructor takes
  // it out.
  static std::vector<StyleLookup*> lookups;
  return lookups;
}

// Returns a reference to the pointer so that RegisterSingleton can assign through it; null until
// the first registration.
const Application*& RegisteredApp() {
  static const Application* app = nullptr;
  return app;
}

}  // namespace

StyleLookup::StyleLookup(const Application& app, QObject* parent) : QObject(parent), app_(app), applier_(app) {
  LiveLookups().push_back(this);
}

// Has to happen before the object is gone, or the next theme notice would emit on a dangling
// pointer.
StyleLookup::~StyleLookup() { std::erase(LiveLookups(), this); }

void StyleLookup::NotifyThemeChanged() {
  // Slots connected directly run inside this loop, so the new theme must already be set, and a
  // slot must not create or destroy a lookup, which would change the list being walked.
  for (StyleLookup* lookup : LiveLookups()) emit lookup->themeChanged();
}

bool StyleLookup::IsDark() const { return app_.RequestedTheme() == AppTheme::Dark; }

bool StyleLookup::ToElement(const QString& kind, const QStringList& own, const QVariantMap& state,
                            const QString& style_key, StyledElement& element) const {
  element.Type = FindElementType(kind.toStdString());
  if (element.Type == nullptr) {
    qWarning("Look: unknown element kind '%s'", qPrintable(kind));
    return false;
  }
  // QML passes names without values, so each known property is marked as set with an empty value.
  // The precedence rules need no more than that.
  for (const QString& name : own) {
    // A property no style sets cannot change an answer; it is not an error.
    if (const BindableProperty* property = FindProperty(name.toStdString())) element.Own[property] = std::monostate{};
  }
  element.StyleKey = style_key.toStdString();
  // Missing entries take their defaults, so an empty map describes an enabled, idle element.
  element.State.IsEnabled = state.value(QStringLiteral("enabled"), true).toBool();
  element.State.IsPointerOver = state.value(QStringLiteral("pointerOver"), false).toBool();
  element.State.IsPressed = state.value(QStringLiteral("pressed"), false).toBool();
  // Presence counts, not only the value: {toggled: false} is a switch that is off, while no entry
  // leaves the element without a position.
  if (state.contains(QStringLiteral("toggled"))) element.State.IsToggled = state.value(QStringLiteral("toggled")).toBool();
  return true;
}

QVariant StyleLookup::value(const QString& kind, const QString& property, const QStringList& ownProperties,
                            const QVariantMap& state, const QString& styleKey) const {
  const BindableProperty* bindable = FindProperty(property.toStdString());
  if (bindable == nullptr) {
    qWarning("Look: unknown property '%s'", qPrintable(property));
    return {};
  }
  StyledElement element;
  if (!ToElement(kind, ownProperties, state, styleKey, element)) return {};
  try {
    const EffectiveValue effective = applier_.Resolve(element, *bindable);
    // The own value held here is only the empty marker from ToElement, so there is nothing to hand
    // back; the caller already has the real one.
    if (effective.Source == ValueSource::Own || effective.Source == ValueSource::Unset) return {};
    return ToVariant(effective.Value);
  } catch (const std::exception& e) {
    qWarning("Look: %s", e.what());
    return {};
  }
}

QVariantMap StyleLookup::styled(const QString& kind, const QStringList& ownProperties, const QVariantMap& state,
                                const QString& styleKey) const {
  QVariantMap answer;
  StyledElement element;
  if (!ToElement(kind, ownProperties, state, styleKey, element)) return answer;
  try {
    // ResolveAll finishes before the first insert, so if it throws, for instance on an unusable
    // style key, the answer is an empty map and not half of one.
    for (const auto& [property, effective] : applier_.ResolveAll(element)) {
      if (effective.Source == ValueSource::Style || effective.Source == ValueSource::VisualState) {
        answer.insert(Text(property->Name()), ToVariant(effective.Value));
      }
    }
  } catch (const std::exception& e) {
    qWarning("Look: %s", e.what());
  }
  return answer;
}

QVariant StyleLookup::resource(const QString& key) const {
  if (!app_.Resources()) return {};
  const PropertyValue* found = app_.Resources()->TryGetValue(key.toStdString());
  if (found == nullptr) {
    qWarning("Look: no resource '%s'", qPrintable(key));
    return {};
  }
  // A key that holds a style is found but has no QML form, so it gives undefined without a
  // warning.
  return ToVariant(*found);
}

// The branch is chosen by exact type at compile time; a type newly added to PropertyValue falls
// into the last branch and reads as undefined until it gets a branch of its own.
QVariant StyleLookup::ToVariant(const PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> QVariant {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double> || std::is_same_v<V, int> || std::is_same_v<V, bool>) {
          return QVariant::fromValue(v);
        } else if constexpr (std::is_same_v<V, float>) {
          return QVariant::fromValue(static_cast<double>(v));
        } else if constexpr (std::is_same_v<V, std::string>) {
          return Text(v);
        } else if constexpr (std::is_same_v<V, ColorRef>) {
          return ToQColor(v);
        } else if constexpr (std::is_same_v<V, Thickness>) {
          return QVariantMap{{"left", v.Left}, {"top", v.Top}, {"right", v.Right}, {"bottom", v.Bottom}};
        } else if constexpr (std::is_same_v<V, Point>) {
          return QPointF(v.X, v.Y);
        } else if constexpr (std::is_same_v<V, LayoutOptions> || std::is_same_v<V, TextAlignment>) {
          return Text(NameOf(v));
        } else if constexpr (std::is_same_v<V, std::shared_ptr<const SolidColorBrush>>) {
          // The brush pointer must not be null, while the colour inside it may be.
          return ToQColor(v->Color);
        } else if constexpr (std::is_same_v<V, std::shared_ptr<const LinearGradientBrush>>) {
          QVariantList stops;
          for (const GradientStop& stop : v->GradientStops) {
            stops.push_back(QVariantMap{{"color", ToQColor(stop.Color)}, {"offset", static_cast<double>(stop.Offset)}});
          }
          return QVariantMap{{"start", QPointF(v->StartPoint.X, v->StartPoint.Y)},
                             {"end", QPointF(v->EndPoint.X, v->EndPoint.Y)},
                             {"stops", stops}};
        } else if constexpr (std::is_same_v<V, std::shared_ptr<const RectangleShape>>) {
          return QVariantMap{{"shape", QStringLiteral("Rectangle")}, {"radiusX", v->RadiusX}, {"radiusY", v->RadiusY}};
        } else {
          // Unset values, theme bindings (resolved before they get here),
          // state groups and styles have no QML form.
          return QVariant();
        }
      },
      value);
}

void StyleLookup::RegisterSingleton(const Application& app) {
  // Read before the assignment below, which would otherwise make each call look like a later one.
  const bool first = RegisteredApp() == nullptr;
  RegisteredApp() = &app;
  if (!first) return;
  // Runs when an engine first needs Look and reads the registered application at that moment.
  // Lookups made earlier keep the application they were built with.
  qmlRegisterSingletonType<StyleLookup>("Quarn.Look", 1, 0, "Look", [](QQmlEngine*, QJSEngine*) -> QObject* {
    // Owned by the engine that asked (the default for a singleton's object).
    return new StyleLookup(*RegisteredApp());
  });
}

}  // namespace Quarn
