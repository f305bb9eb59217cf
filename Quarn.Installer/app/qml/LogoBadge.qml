// The square badge with the application's mark, on the splash, welcome and
// installation pages, each of which gives its size and shadow. The mark is
// the image the installer ships (LogoImageFile), scaled to fit its square
// with its proportions kept.
import QtQuick
import Quarn.Look
import Quarn.Frame
import Quarn.Pages

Item {
  id: badge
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
  Image {
    objectName: "LogoImage"
    anchors.centerIn: parent
    width: badge.imageSize; height: badge.imageSize
    source: PageStyle.logoImage
    fillMode: Image.PreserveAspectFit
    // Decoded at the size it is shown (times the screen's pixel ratio), so
    // the software renderer need not shrink a large image while drawing.
    sourceSize: Qt.size(badge.imageSize * Screen.devicePixelRatio, badge.imageSize * Screen.devicePixelRatio)
    smooth: true
    mipmap: true
  }
}
