// The first page: the badge, the title and three pulsing dots, shown while
// the page routes on to the welcome, installation or error page.
import QtQuick
import Quarn.Look
import Quarn.Pages

Item {
  id: page
  signal appearing()
  SplashController { id: model }
  onAppearing: { Motion.intro(contentRoot, logoBadge, [dot1, dot2, dot3]); model.start() }

  Column {
    id: contentRoot
    objectName: "ContentRoot"
    anchors.centerIn: parent
    spacing: 14
    opacity: 0
    LogoBadge {
      id: logoBadge
      objectName: "LogoBadge"
      title: model.appTitle
      anchors.horizontalCenter: parent.horizontalCenter
    }
    Text {
      anchors.horizontalCenter: parent.horizontalCenter
      text: model.appTitle
      color: "white"; font.pixelSize: 22; font.bold: true
    }
    Row {
      anchors.horizontalCenter: parent.horizontalCenter
      spacing: 8
      Rectangle { id: dot1; objectName: "Dot1"; width: 7; height: 7; radius: 3.5; color: Look.resource("AccentBrush") }
      Rectangle { id: dot2; objectName: "Dot2"; width: 7; height: 7; radius: 3.5; color: Look.resource("AccentBrush") }
      Rectangle { id: dot3; objectName: "Dot3"; width: 7; height: 7; radius: 3.5; color: Look.resource("AccentBrush") }
    }
  }

}
