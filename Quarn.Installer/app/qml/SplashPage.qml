// The first page: the badge, the title and three pulsing dots, shown while
// the page routes on to the welcome, installation or error page.
import QtQuick
import Quarn.Pages

Item {
  id: page
  signal appearing()
  SplashController { id: model }
  onAppearing: { intro.start(); model.start() }

  Column {
    id: contentRoot
    objectName: "ContentRoot"
    anchors.centerIn: parent
    spacing: 14
    opacity: 0
    transform: Translate { id: shift; y: 10 }
    LogoBadge {
      id: logoBadge
      objectName: "LogoBadge"
      title: model.appTitle
      anchors.horizontalCenter: parent.horizontalCenter
      SequentialAnimation on scale {
        id: glow; running: false; loops: Animation.Infinite
        NumberAnimation { from: 1.0; to: 1.04; duration: 1200; easing.type: Easing.InOutSine }
        NumberAnimation { from: 1.04; to: 1.0; duration: 1200; easing.type: Easing.InOutSine }
      }
    }
    Text {
      anchors.horizontalCenter: parent.horizontalCenter
      text: model.appTitle
      color: "white"; font.pixelSize: 22; font.bold: true
    }
    Row {
      anchors.horizontalCenter: parent.horizontalCenter
      spacing: 8
      Repeater {
        model: 3
        Rectangle {
          id: dot
          objectName: "Dot" + (index + 1)
          width: 7; height: 7; radius: 3.5
          color: Qt.rgba(155 / 255, 140 / 255, 1, 1)
          SequentialAnimation {
            running: true; loops: Animation.Infinite
            PauseAnimation { duration: 300 + index * 170 }
            SequentialAnimation {
              loops: Animation.Infinite
              ParallelAnimation {
                NumberAnimation { target: dot; property: "scale"; from: 0.55; to: 1.0; duration: 525 }
                NumberAnimation { target: dot; property: "opacity"; from: 0.3; to: 1.0; duration: 525 }
              }
              ParallelAnimation {
                NumberAnimation { target: dot; property: "scale"; from: 1.0; to: 0.55; duration: 525 }
                NumberAnimation { target: dot; property: "opacity"; from: 1.0; to: 0.3; duration: 525 }
              }
            }
          }
        }
      }
    }
  }

  SequentialAnimation {
    id: intro
    PauseAnimation { duration: 40 }
    ParallelAnimation {
      NumberAnimation { target: contentRoot; property: "opacity"; to: 1; duration: 260; easing.type: Easing.OutCubic }
      NumberAnimation { target: shift; property: "y"; to: 0; duration: 260; easing.type: Easing.OutCubic }
    }
    ScriptAction { script: glow.start() }
  }
}
