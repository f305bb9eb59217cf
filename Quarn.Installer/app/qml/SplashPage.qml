// The first page: the badge, the title and three pulsing dots, shown while
// the page routes on to the welcome, installation or error page.
import QtQuick
import Quarn.Look
import Quarn.Frame
import Quarn.Pages

Item {
  id: page
  signal appearing()
  SplashController { id: model }
  onAppearing: { Motion.splashIntro(contentRoot, logoBadge, [dot1, dot2, dot3]); model.start() }

  Item {
    anchors.fill: parent
    anchors.margins: 28

    Column {
      id: contentRoot
      objectName: "ContentRoot"
      anchors.centerIn: parent
      spacing: 18
      opacity: 0
      LogoBadge {
        id: logoBadge
        objectName: "LogoBadge"
        anchors.horizontalCenter: parent.horizontalCenter
        size: 78; cornerRadius: 18; shadowRadius: 24; shadowOpacity: 0.5; imageSize: 50
      }
      PageLabel {
        objectName: "TitleLabel"
        anchors.horizontalCenter: parent.horizontalCenter
        text: model.appTitle
        color: "white"; font.pixelSize: 20; font.bold: true
      }
      Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Ellipse { id: dot1; objectName: "Dot1"; width: 9; height: 9; color: Look.resource("AccentBrush") }
        Ellipse { id: dot2; objectName: "Dot2"; width: 9; height: 9; color: Look.resource("AccentBrush") }
        Ellipse { id: dot3; objectName: "Dot3"; width: 9; height: 9; color: Look.resource("AccentBrush") }
      }
    }
  }
}
