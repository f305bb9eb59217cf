#pragma once
// Element kinds of the UI toolkit, with the single-inheritance relation that
// implicit styles follow: a style with ApplyToDerivedTypes reaches every kind
// below its target type, any other style reaches its target type alone.
//
// A kind is identified by its address; the built-in kinds below are the ones
// the installer's pages, shell and styles name. A kind of one's own (a control
// derived from a toolkit control) is declared the same way:
//
//   inline constexpr Quarn::Ui::ElementType FancySwitch{"FancySwitch", &Quarn::Ui::Types::Switch};

#include <span>
#include <string_view>

namespace Quarn::Ui {

class ElementType {
 public:
  constexpr ElementType(std::string_view name, const ElementType* base) : name_(name), base_(base) {}
  ElementType(const ElementType&) = delete;
  ElementType& operator=(const ElementType&) = delete;

  constexpr std::string_view Name() const { return name_; }
  // The direct base kind; null only for the root, Element.
  constexpr const ElementType* Base() const { return base_; }
  // True for this kind itself and every kind derived from it.
  bool IsOrDerivesFrom(const ElementType& other) const;

 private:
  std::string_view name_;
  const ElementType* base_;
};

namespace Types {
inline constexpr ElementType Element{"Element", nullptr};
// Non-visual elements that still take styles.
inline constexpr ElementType Shadow{"Shadow", &Element};
inline constexpr ElementType Span{"Span", &Element};
inline constexpr ElementType SwipeItem{"SwipeItem", &Element};
inline constexpr ElementType SearchHandler{"SearchHandler", &Element};

inline constexpr ElementType VisualElement{"VisualElement", &Element};
inline constexpr ElementType View{"View", &VisualElement};
inline constexpr ElementType Layout{"Layout", &View};
inline constexpr ElementType Grid{"Grid", &Layout};
inline constexpr ElementType VerticalStackLayout{"VerticalStackLayout", &Layout};
inline constexpr ElementType HorizontalStackLayout{"HorizontalStackLayout", &Layout};
inline constexpr ElementType ScrollView{"ScrollView", &View};
inline constexpr ElementType ContentView{"ContentView", &View};
inline constexpr ElementType RefreshView{"RefreshView", &ContentView};
inline constexpr ElementType Border{"Border", &View};
inline constexpr ElementType Label{"Label", &View};
inline constexpr ElementType Image{"Image", &View};
inline constexpr ElementType BoxView{"BoxView", &View};
inline constexpr ElementType Shape{"Shape", &View};
inline constexpr ElementType Ellipse{"Ellipse", &Shape};
inline constexpr ElementType Rectangle{"Rectangle", &Shape};
inline constexpr ElementType RoundRectangle{"RoundRectangle", &Shape};
inline constexpr ElementType ActivityIndicator{"ActivityIndicator", &View};
inline constexpr ElementType IndicatorView{"IndicatorView", &View};
inline constexpr ElementType Button{"Button", &View};
inline constexpr ElementType ImageButton{"ImageButton", &View};
inline constexpr ElementType CheckBox{"CheckBox", &View};
inline constexpr ElementType RadioButton{"RadioButton", &View};
inline constexpr ElementType DatePicker{"DatePicker", &View};
inline constexpr ElementType TimePicker{"TimePicker", &View};
inline constexpr ElementType Picker{"Picker", &View};
inline constexpr ElementType ProgressBar{"ProgressBar", &View};
inline constexpr ElementType Slider{"Slider", &View};
inline constexpr ElementType Switch{"Switch", &View};
inline constexpr ElementType InputView{"InputView", &View};
inline constexpr ElementType Editor{"Editor", &InputView};
inline constexpr ElementType Entry{"Entry", &InputView};
inline constexpr ElementType SearchBar{"SearchBar", &InputView};

inline constexpr ElementType Page{"Page", &VisualElement};
inline constexpr ElementType ContentPage{"ContentPage", &Page};
inline constexpr ElementType Shell{"Shell", &Page};
inline constexpr ElementType NavigationPage{"NavigationPage", &Page};
inline constexpr ElementType TabbedPage{"TabbedPage", &Page};

// The installer's own pages and shell.
inline constexpr ElementType InitPage{"InitPage", &ContentPage};
inline constexpr ElementType QuarnSetupPage{"QuarnSetupPage", &ContentPage};
inline constexpr ElementType ErrorPage{"ErrorPage", &ContentPage};
inline constexpr ElementType InstallationPage{"InstallationPage", &ContentPage};
inline constexpr ElementType AppShell{"AppShell", &Shell};
}  // namespace Types

// Every kind above, root first.
std::span<const ElementType* const> BuiltInElementTypes();
// The built-in kind of that exact name, or null.
const ElementType* FindElementType(std::string_view name);

}  // namespace Quarn::Ui
