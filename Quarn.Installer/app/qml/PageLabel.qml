// A label of a page: it sets its own colour, font family and size, so of the
// label style only the background remains, drawn behind the text. Its text
// is shown as written, never read as markup (error texts come from outside).
import QtQuick
import Quarn.Look
import Quarn.Pages

Text {
  id: label
  readonly property color styledBackground:
      Look.value("Label", "BackgroundColor", ["TextColor", "FontFamily", "FontSize"]) ?? "transparent"
  font.family: PageStyle.pageFontFamily
  textFormat: Text.PlainText
  Rectangle { anchors.fill: parent; z: -1; color: label.styledBackground }
}
