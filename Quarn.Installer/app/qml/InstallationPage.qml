// The page the installer works on: title and phase, the progress bar with its
// percentage, and the received megabytes with the rate. The user only watches.
import QtQuick
import Quarn.Look
import Quarn.Frame
import Quarn.Pages

Item {
  id: page
  signal appearing()
  property alias controller: model
  InstallationController { id: model }
  onAppearing: { Motion.intro(contentRoot, logoBadge, [pulseDot]); Motion.sweep(progressSweep, progressTrack.width, 0.9); model.start() }

  Item {
    id: contentRoot
    objectName: "ContentRoot"
    anchors.fill: parent
    anchors.leftMargin: 28; anchors.topMargin: 26; anchors.rightMargin: 28; anchors.bottomMargin: 24
    opacity: 0

    Row {
      spacing: 18
      LogoBadge {
        id: logoBadge
        objectName: "LogoBadge"
        title: model.appTitle
      }
      Column {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
          objectName: "TitleLabel"
          text: model.installingTitleText; color: "white"; font.pixelSize: 20; font.bold: true
        }
        Row {
          spacing: 8
          Rectangle {
            id: pulseDot
            objectName: "PulseDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7; height: 7; radius: 3.5; color: Look.resource("AccentBrush")
          }
          Text {
            objectName: "PhaseLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: model.phaseText; color: Qt.rgba(182 / 255, 169 / 255, 1, 1); font.pixelSize: 13
          }
        }
      }
    }

    Column {
      anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
      spacing: 10
      Rectangle { width: parent.width; height: 1; color: Look.resource("HairlineColor") }
      Item {
        width: parent.width; height: 20
        Rectangle {
          id: progressTrack
          objectName: "ProgressTrack"
          anchors.left: parent.left; anchors.right: percentLabel.left; anchors.rightMargin: 16
          anchors.verticalCenter: parent.verticalCenter
          height: 8; radius: 4; clip: true
          color: Qt.rgba(1, 1, 1, 31 / 255)
          BrushBox {
            id: progressFill
            objectName: "ProgressFill"
            height: 8; radius: 4
            width: parent.width
            brush: Look.resource("ProgressFillBrush")
            Element.anchorX: 0
            Element.scaleX: 0
          }
          BrushBox {
            id: progressSweep
            objectName: "ProgressSweep"
            width: 90; height: 8; radius: 4
            brush: Look.resource("ProgressSweepBrush")
            opacity: 0
          }
        }
        Text {
          id: percentLabel
          objectName: "PercentLabel"
          anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
          width: 46; horizontalAlignment: Text.AlignRight
          text: model.progressPercentText; color: Qt.rgba(242 / 255, 240 / 255, 1, 1)
          font.pixelSize: 14; font.bold: true
        }
      }
      Item {
        width: parent.width; height: 16
        visible: model.hasVisibleDownloadBytes
        Text {
          anchors.left: parent.left; anchors.right: rate.left; anchors.rightMargin: 8
          text: model.downloadedBytes; elide: Text.ElideRight
          color: Qt.rgba(138 / 255, 138 / 255, 146 / 255, 1); font.pixelSize: 11
        }
        Text {
          id: rate
          anchors.right: parent.right
          text: model.speedText; color: Qt.rgba(112 / 255, 112 / 255, 122 / 255, 1); font.pixelSize: 11
        }
      }
    }
  }

  // The fill follows TotalProgress with a short tween.
  Connections {
    target: model
    function onChanged() { Motion.fill(progressFill, model.totalProgress) }
  }
}
