// The square badge with the application's mark, on the splash, welcome and
// installation pages, each of which gives its size and shadow. The mark is
// drawn in the accent brushes, not loaded: no image file ships.
import QtQuick
import Quarn.Look
import Quarn.Frame

Item {
  id: badge
  property string title
  property real size: 72
  property real cornerRadius: 16
  property real shadowRadius: 22
  property real shadowOpacity: 0.45
  property real imageSize: 48
  width: size; height: size

  PageBorder {
    objectName: "LogoBadgeBorder"
    anchors.fill: parent
    cornerRadius: badge.cornerRadius
    background: Look.resource("BadgeBackgroundBrush")
    stroke: Look.resource("BadgeStrokeBrush"); strokeThickness: 1
    shadowBrush: Look.resource("AccentDeepBrush")
    shadowRadius: badge.shadowRadius; shadowOpacity: badge.shadowOpacity; shadowOffset: Qt.point(0, 6)
  }
  PageBorder {
    objectName: "LogoImage"
    anchors.centerIn: parent
    width: badge.imageSize; height: badge.imageSize; cornerRadius: badge.imageSize * 0.3
    background: ({ start: Qt.point(0, 0), end: Qt.point(0, 1),
                   stops: [{ color: Look.resource("AccentBrush"), offset: 0 },
                           { color: Look.resource("AccentDeepBrush"), offset: 1 }] })
    Text {
      anchors.centerIn: parent
      text: badge.title.length > 0 ? badge.title[0] : ""
      color: "white"; font.pixelSize: badge.imageSize * 0.58; font.bold: true
    }
  }
}
