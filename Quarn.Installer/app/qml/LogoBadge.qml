// The square badge with the application's mark, on the splash, welcome and
// installation pages. The mark is drawn, not loaded: no image file ships.
import QtQuick
import Quarn.Look
import Quarn.Frame

Item {
  id: badge
  property string title
  width: 72; height: 72
  ShadowBox {
    anchors.fill: parent
    color: "transparent"; cornerRadius: 16
    shadowColor: Look.resource("AccentDeepBrush"); shadowRadius: 22; shadowOpacity: 0.45
    shadowOffset: Qt.point(0, 6)
  }
  BrushBox {
    anchors.fill: parent
    radius: 16
    brush: Look.resource("BadgeBackgroundBrush")
    border.width: 1
    border.color: Qt.rgba(169 / 255, 155 / 255, 1, 102 / 255)
  }
  Rectangle {
    anchors.centerIn: parent
    width: 48; height: 48; radius: 14
    gradient: Gradient {
      GradientStop { position: 0; color: Qt.rgba(155 / 255, 140 / 255, 1, 1) }
      GradientStop { position: 1; color: Qt.rgba(108 / 255, 92 / 255, 231 / 255, 1) }
    }
    Text {
      anchors.centerIn: parent
      text: badge.title.length > 0 ? badge.title[0] : ""
      color: "white"; font.pixelSize: 28; font.bold: true
    }
  }
}
