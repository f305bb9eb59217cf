/*
 * Answers derivation questions by walking base pointers, and name questions by scanning one table
 * of the built-in kinds. The kinds themselves are constants declared in the header.
 */
#include "Quarn.Installer/resources/element_type.hpp"

namespace Quarn::Ui {

// Compares addresses, not names. For InstallationPage against Page the walk visits
// InstallationPage, ContentPage and Page, then stops; an unrelated kind is ruled out once the
// root's null base is reached.
bool ElementType::IsOrDerivesFrom(const ElementType& other) const {
  for (const ElementType* type = this; type != nullptr; type = type->Base()) {
    if (type == &other) return true;
  }
  return false;
}

namespace {
using namespace Types;
// A kind declared in the header is found by name only when it is listed here as well.
constexpr const ElementType* kBuiltIn[] = {
    &Element,        &Shadow,          &Span,           &SwipeItem,         &SearchHandler,
    &VisualElement,  &View,            &Layout,         &Grid,              &VerticalStackLayout,
    &HorizontalStackLayout,            &ScrollView,     &ContentView,       &RefreshView,
    &Border,         &Label,           &Image,          &BoxView,           &Shape,
    &Ellipse,        &Rectangle,       &RoundRectangle, &ActivityIndicator, &IndicatorView,
    &Button,         &ImageButton,     &CheckBox,       &RadioButton,       &DatePicker,
    &TimePicker,     &Picker,          &ProgressBar,    &Slider,            &Switch,
    &InputView,      &Editor,          &Entry,          &SearchBar,         &Page,
    &ContentPage,    &Shell,           &NavigationPage, &TabbedPage,        &InitPage,
    &QuarnSetupPage, &ErrorPage,       &InstallationPage, &AppShell};
}  // namespace

std::span<const ElementType* const> BuiltInElementTypes() {
  return kBuiltIn;
}

const ElementType* FindElementType(std::string_view name) {
  for (const ElementType* type : kBuiltIn) {
    if (type->Name() == name) return type;
  }
  return nullptr;
}

}  // namespace Quarn::Ui
